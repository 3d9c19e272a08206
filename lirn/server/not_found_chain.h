#pragma once
// The answer to a request that no route matches, run through middleware:
// for applications that ask for it (Lirn::use_middleware_for_not_found),
// so that request ids, CORS headers and logging reach not-found answers
// too.

#include "lirn/http1/request_parser.h"
#include "lirn/http1/response_buffer.h"
#include "lirn/server/error_answers.h"
#include "lirn/server/request_target.h"

namespace lirn {

// Runs the middleware a route at the request's path would get, with the
// not-found handler at the end of the chain, or the plain 404 when there
// is none (the same bytes as the fixed one, with the headers middleware
// set). What the chain throws is answered by answer_thrown(). `split` is
// the request's target split; the scene's attempt names the not-found
// handler. Returns the send result.
int answer_not_found_through_middleware(const RequestScene& scene,
                                        const http1::ParsedRequest& request,
                                        const TargetParts& split, http1::ResponseBuffer& res);

}  // namespace lirn
