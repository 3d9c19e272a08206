#pragma once
// Request intake: the callback the event loop calls for each complete
// request. It resolves the route, fills the Context, runs middleware and
// handler (or the not-found handling) and hands the outcome to the response
// writer.

#include <string_view>

#include "lirn/http1/request_parser.h"
#include "lirn/http1/response_buffer.h"
#include "lirn/server/server_config.h"

namespace lirn {

// Answers one complete request; writes and sends one answer, and tells the
// application's answer observer about it.
int picoev_callback(PicoevUserData* user_data, const http1::ParsedRequest& request,
                    http1::ResponseBuffer& res);

// The connection refused a request itself with `answer`: tells the
// application's answer observer.
void picoev_refusal(PicoevUserData* user_data, std::string_view answer,
                    std::string_view peer_address);

// The two above in the shapes a connection calls (http1::RequestCallback
// and http1::RefusalCallback), for a user data that is a PicoevUserData.
int dispatch_request(void* user_data, const http1::ParsedRequest& request,
                     http1::ResponseBuffer& response);
void dispatch_refusal(void* user_data, std::string_view answer, std::string_view peer_address);

}  // namespace lirn
