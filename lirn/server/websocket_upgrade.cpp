#include "lirn/server/websocket_upgrade.h"

#include <memory>
#include <string>

#include "lirn/core/ascii.h"
#include "lirn/core/websocket.h"
#include "lirn/http1/connection.h"
#include "lirn/server/request_storage.h"
#include "lirn/websocket/handshake.h"
#include "lirn/websocket/permessage_deflate.h"
#include "lirn/websocket/websocket_session.h"

namespace lirn {

int upgrade_to_websocket(Context& ctx, const http1::ParsedRequest& request,
                         const RequestStorage* storage, http1::ResponseBuffer& res,
                         Response& refusal) {
  const std::shared_ptr<const detail::WebSocketEndpoint> endpoint = std::move(ctx.websocket_route);
  ctx.websocket_route = nullptr;
  if (storage == nullptr || request.connection == nullptr ||
      (!storage->rules.service && !storage->rules.without_socket)) {
    ctx.status(501);
    refusal.body = "WebSocket routes are served by listen(ServerSettings) only.\n";
    return 0;
  }
  const websocket::HandshakeCheck check = websocket::check_handshake(ctx.request);
  if (check.status != 0) {
    ctx.status(check.status);
    if (check.status == 426) {
      // RFC 9110 §15.5.22 and RFC 6455 §4.2.2: what to upgrade to, and the version.
      ctx.headers.set("Upgrade", "websocket");
      ctx.headers.set("Sec-WebSocket-Version", websocket::kVersion);
    }
    refusal.body = std::string(check.why);
    return 0;
  }
  if (request.connection->draining()) [[unlikely]] {
    // A server that is stopping begins no WebSocket it would have to close
    // at once: 503 is what a load balancer or a client's reconnect retries
    // elsewhere (RFC 9110 §15.6.4), where a 101 followed by 1001 would
    // reach the application as an open connection that failed, and run the
    // route's open for nothing. Another instance, or this one restarted,
    // is due in about a second.
    ctx.status(503);
    ctx.headers.set("Retry-After", "1");
    ctx.headers.set("Connection", "close");
    refusal.body =
        "The server is shutting down and opens no new WebSocket connections; connect again "
        "after Retry-After.\n";
    return 0;
  }
  const std::string_view protocol = websocket::choose_protocol(ctx.request, endpoint->protocols);
  // RFC 6455 §4.2.2 item 5; lines the middleware set (a request id) go too.
  std::string head =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  head += websocket::accept_value(check.key);
  head += "\r\n";
  if (!protocol.empty()) {
    head += "Sec-WebSocket-Protocol: ";
    head += protocol;
    head += "\r\n";
  }
  std::optional<websocket::DeflateAgreement> deflate;
  if (endpoint->compression.enabled) {
    // Offers may come on several lines (RFC 6455 §9.1): one list.
    std::string offers;
    for (const auto& [name, value] : ctx.request.header) {
      if (!eq_ignore_case(name, "Sec-WebSocket-Extensions")) continue;
      if (!offers.empty()) offers += ',';
      offers += value;
    }
    deflate = websocket::negotiate_deflate(offers, endpoint->compression);
    if (deflate) {
      head += "Sec-WebSocket-Extensions: ";
      head += deflate->answer;
      head += "\r\n";
    }
  }
  for (const auto& [name, value] : ctx.headers) {
    head += name;
    head += ": ";
    head += value;
    head += "\r\n";
  }
  head += "\r\n";
  res.raw(head);
  const int sent = res.send();
  if (storage->rules.without_socket) {
    // The TestClient: the handshake answered as a served one is, and then
    // nothing; the WebSocket itself needs a socket.
    res.close_after_send();
    return sent;
  }

  http1::Connection& connection = *request.connection;
  const auto* inbox = connection.inbox();
  auto session = std::make_unique<websocket::WebSocketSession>(
      endpoint, std::string(protocol),
      websocket::SessionLimits{.max_message_bytes = storage->rules.websocket_max_message_bytes,
                               .max_buffered_bytes = storage->rules.websocket_max_buffered_bytes},
      request.peer_address, connection.identity(),
      inbox != nullptr ? *inbox : std::shared_ptr<io::LoopInbox>(), std::move(deflate));
  session->start();
  connection.hand_over_after_answer(std::move(session));
  return sent;
}

}  // namespace lirn
