#pragma once
// The per-request record handed to middleware and handlers, and the
// request record it carries.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lirn/core/header.h"
#include "lirn/core/ordered_map.h"
#include "lirn/core/request_cookies.h"
#include "lirn/core/response.h"

namespace lirn {

class ResponseStorage;
class Reply;
class Loop;
class Stream;
struct Context;
namespace detail {
struct WebSocketEndpoint;  // a WebSocket route's callbacks (lirn/core/websocket.h)
// Makes the Reply of the request being served (the server's; see reply.h).
class ReplyMaker {
 public:
  virtual Reply defer(Context& ctx) = 0;
  virtual Loop loop() = 0;
  // Whether the request is served by listen(ServerSettings), whose answers
  // may go beyond the fixed ones of listen(":port") (see HttpRules::service).
  virtual bool serves_settings() const { return false; }

 protected:
  ~ReplyMaker() = default;
};
}  // namespace detail

enum class Method { GET, HEAD, POST, PUT, DELETE, PATCH, OPTIONS };
enum class Version { HTTP_1_0, HTTP_1_1 };

// The name of a method class: "GET", "HEAD", ... A request's class comes
// from its method's first byte and length, so for logs of what the client
// sent, Request::method_name is the exact text.
constexpr std::string_view to_string(Method method) {
  switch (method) {
    case Method::GET: return "GET";
    case Method::HEAD: return "HEAD";
    case Method::POST: return "POST";
    case Method::PUT: return "PUT";
    case Method::DELETE: return "DELETE";
    case Method::PATCH: return "PATCH";
    case Method::OPTIONS: return "OPTIONS";
  }
  return "GET";  // not reached: every class is named above
}

struct Request {
  Method method = Method::GET;  // the class of the method (see parse_http_method_fast)
  std::string target;           // as received: path and query, no decoding
  Header header;                // request header lines in arrival order
  std::string body;
  Version version = Version::HTTP_1_1;
  std::string method_name;  // the method as received ("GET", "HEAD", ...), case kept
};

struct Context {
  Request request;
  OrderedMap params;  // route parameters, in the order the pattern names them
  // What the last wildcard of the route's pattern matched ("a/b.txt" for
  // /files/** and /files/a/b.txt); empty for routes without one.
  std::string wildcard;
  OrderedMap query;      // query parameters, first position kept on repeats
  std::string raw_path;  // the target exactly as received
  std::string path;      // the target up to, not including, the first "?"
  std::int32_t status_code = 200;
  OrderedMap headers;  // extra response headers, written as stored
  std::string body;
  // The address of the client's end of the connection ("127.0.0.1", "::1"):
  // behind a proxy or load balancer, the proxy's. See client_address().
  std::string peer_address;
  // The request came over TLS (the listener of ServerSettings::tls): its
  // scheme is "https" (RFC 9110, section 4.2.2). Behind a proxy that ends
  // TLS itself, false whatever the client used.
  bool secure = false;
  // Storage of earlier answers that the builders reuse, so that building a
  // Response allocates nothing. The server sets it for the Context it hands
  // to handlers; without it (null) the builders allocate as usual.
  ResponseStorage* response_storage = nullptr;
  // Who makes this request's Reply (see defer()); set by the server for the
  // Context it hands to route handlers.
  detail::ReplyMaker* reply_maker = nullptr;
  // Set by a WebSocket route's handler (see Lirn::websocket()): once the
  // handler returns, the server answers the handshake and hands the
  // connection over, or refuses it. Null for every other request.
  std::shared_ptr<const detail::WebSocketEndpoint> websocket_route;

  // Takes the request's answer out of the handler: it is given later,
  // through the Reply (see lirn/core/reply.h), and what the handler
  // returns is not written (return reply.later()). Only in a route
  // handler (or its middleware) of a running server, once per request;
  // otherwise it throws std::logic_error, which is answered as any throw.
  Reply defer();
  // The event loop serving this request, for timers and posted work (see
  // lirn/core/loop.h). Only in a route handler (or its middleware) of a
  // running server; otherwise it throws std::logic_error.
  Loop loop();
  // Answers with a body made piece by piece (see lirn/core/stream.h):
  // ctx.defer().stream(status, content_type, length). The head goes out
  // once the handler has returned (return stream.later()); pieces written
  // before that follow it. The same places as defer() only.
  Stream stream(std::int32_t status, std::string_view content_type, std::int64_t length = -1);

  // The client's address: with `trust_forwarded_for`, the last address of
  // the last X-Forwarded-For line (the one the proxy in front of this
  // server saw, appended after whatever the client sent) when there is one;
  // otherwise, and by default, peer_address. Trust
  // it only when every request comes through a proxy of your own that sets
  // the header: a client can send any X-Forwarded-For it likes.
  std::string client_address(bool trust_forwarded_for = false) const;

  // Decoded values (see percent_decode), made on each call from the raw
  // texts above, which stay as received. Names compare after decoding.
  //
  // The query is read from raw_path, after its last "?", by the rules of
  // `query`: pairs split at "&", the name before the first "=", a pair
  // without "=" has the empty value, a pair with an empty name is left out;
  // "+" is a space in names and values. query_value gives the value the
  // last pair of that name holds (the one `query` keeps), query_values
  // every value of that name in the order of the target.
  std::optional<std::string> query_value(std::string_view name) const;
  std::vector<std::string> query_values(std::string_view name) const;
  // A route parameter, decoded, with "+" kept as a plus sign (it is part of
  // a path). "%2F" gives a "/" that routing did not see as a separator.
  std::optional<std::string> param_value(std::string_view name) const;

  // The request's cookies, read from its Cookie lines on each call (see
  // request_cookies.h for how): cookie() gives the value of the first
  // cookie called `name` (names compare exactly), cookies() every pair in
  // order. Values are as sent, without surrounding double quotes and with
  // no decoding. The views point into request.header: they stay valid
  // while this Context serves the request, so copy a value (std::string)
  // that must outlive the handler.
  std::optional<std::string_view> cookie(std::string_view name) const;
  std::vector<RequestCookie> cookies() const;

  // Sets the status code of the answer; any value is stored, but one that
  // is no final status of three digits (200-999) is answered with the fixed
  // 500 instead.
  void status(std::int32_t code) { status_code = code; }

  // Builders: a Response with the body, this context's status code, and a
  // Header of Content-Type, Connection and the context's valid extra headers.
  // They read the context and leave it unchanged. A body passed as a
  // temporary string is moved into the Response rather than copied.
  Response text(std::string_view body_text) const;
  Response text(const char* body_text) const { return text(view_of(body_text)); }
  Response text(std::string&& body_text) const;
  Response json(std::string_view body_text) const;
  Response json(const char* body_text) const { return json(view_of(body_text)); }
  Response json(std::string&& body_text) const;
  Response html(std::string_view body_text) const;
  Response html(const char* body_text) const { return html(view_of(body_text)); }
  Response html(std::string&& body_text) const;
  // A 204 answer with no body. Unlike the builders above it sets the
  // context's status (to 204), since the status written is the context's.
  // The answer goes out with neither a Content-Length nor a body, and the
  // Response has no Content-Type: there is no content to type (RFC 9110,
  // section 8.3). listen(ServerSettings) writes none; listen(":port")
  // keeps its fixed bytes, with the default text/plain.
  Response no_content();

 private:
  // A null pointer reads as the empty text.
  static std::string_view view_of(const char* text) {
    return text != nullptr ? std::string_view(text) : std::string_view();
  }
  Response build(std::string_view content_type, std::string_view body_text) const;
  Response build(std::string_view content_type, std::string&& body_text) const;
  void fill_header(Response& response, std::string_view content_type) const;
};

}  // namespace lirn
