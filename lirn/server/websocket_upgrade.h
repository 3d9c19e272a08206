#pragma once
// The server's answer to a request a WebSocket route took (see
// Lirn::websocket()): the 101 that accepts the handshake, with the
// connection handed over to a WebSocket session on the same loop, or the
// refusal (400, or 426 with the version served) for the writer to write.
// Served by listen(ServerSettings) only; elsewhere 501.

#include "lirn/core/context.h"
#include "lirn/core/response.h"
#include "lirn/http1/request_parser.h"
#include "lirn/http1/response_buffer.h"

namespace lirn {

struct RequestStorage;

// True when the 101 was written and the connection will be handed over;
// false with `refusal` (and ctx's status and headers) made instead: 400 or
// 426 for a request that is no good handshake, 503 while the server
// drains, 501 where WebSocket is not served.
bool upgrade_to_websocket(Context& ctx, const http1::ParsedRequest& request,
                          const RequestStorage* storage, http1::ResponseBuffer& res,
                          Response& refusal);

}  // namespace lirn
