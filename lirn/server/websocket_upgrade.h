#pragma once
// The server's answer to a request a WebSocket route took (see
// Lirn::websocket()): the 101 that accepts the handshake, with the
// connection handed over to a WebSocket session on the same loop, or the
// refusal (400, or 426 with the version served) for the writer to write.
// Served by listen(ServerSettings) only, and answered (not taken over) by
// the TestClient; elsewhere 501.

#include "lirn/core/context.h"
#include "lirn/core/response.h"
#include "lirn/http1/request_parser.h"
#include "lirn/http1/response_buffer.h"

namespace lirn {

struct RequestStorage;

// The bytes of the 101 when it was written and the connection will be
// handed over (by the TestClient, whose connection has no socket, it is
// written and the connection closes after it); 0 with `refusal` (and ctx's
// status and headers) made instead: 400 or 426 for a request that is no
// good handshake, 503 while the server drains, 501 where WebSocket is not
// served.
int upgrade_to_websocket(Context& ctx, const http1::ParsedRequest& request,
                         const RequestStorage* storage, http1::ResponseBuffer& res,
                         Response& refusal);

}  // namespace lirn
