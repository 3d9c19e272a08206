#pragma once
// Server-sent events: a text/event-stream body over a Stream (see
// lirn/core/stream.h), as browsers' EventSource reads it.
//
//   app.get("/events", [&hub](lirn::Context& ctx) {
//     lirn::EventStream events = lirn::open_event_stream(ctx);
//     hub.subscribe(events, lirn::last_event_id(ctx));  // pushes from any thread
//     return events.later();
//   });
//
//   events.send({.event = "price", .id = "42", .data = "{\"eur\":3}"});
//
// Every event goes out at once, as a piece of its own; publish() sends one
// event to many streams, encoded once. The answer carries
// "Cache-Control: no-cache" (an event stream is never a stored answer) and
// is not compressed. A comment line (":") goes out every `heartbeat`, so
// that the connection is not closed as idle and proxies between see it in
// use; a client that stops reading is closed after send_timeout_secs.
// When the server stops, the stream ends (the client reconnects), so a
// drain does not wait drain_timeout_secs for it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "lirn/core/context.h"
#include "lirn/core/reply.h"
#include "lirn/core/stream.h"

namespace lirn {

// One event. An empty type or id is not sent; the data is, even empty (the
// client dispatches an event with empty data), unless type, id and data
// are all empty: a retry alone dispatches nothing.
struct ServerEvent {
  std::string_view event = {};  // the type; empty: "message"
  std::string_view id = {};     // the client's last event ID from now on
  std::string_view data =
      {};  // any text: each line break (LF, CRLF or CR) starts another data line
  std::int64_t retry_ms = -1;  // the client's reconnection time; -1: not sent
};

// The bytes of `event` as a text/event-stream block, ending with the blank
// line that dispatches it; std::nullopt when it cannot be sent as given: a
// line break in `event` or `id` (it would end the field early and make the
// rest another field), or a NUL in `id` (which a client ignores the field
// for). Pure: the same event gives the same bytes.
std::optional<std::string> encode_event(const ServerEvent& event);
// A comment block: each line of `text` after ":", and no blank line (a
// comment dispatches nothing).
std::string encode_comment(std::string_view text);

// The Last-Event-ID a reconnecting client sends: the id of the last event it
// received, to resume after. std::nullopt when the request has none.
std::optional<std::string_view> last_event_id(const Context& ctx);

struct EventStreamOptions {
  // How often a comment line goes out; 0: never. 15 s is well inside the
  // idle time-outs of the server (idle_timeout_secs, 120 s) and of common
  // proxies (60 s).
  std::chrono::milliseconds heartbeat{15'000};
  // Sent first, as a retry field, when 0 or more.
  std::int64_t retry_ms = -1;
};

// A handle to an event stream: copies share it; once the last copy goes
// the stream ends (cleanly: the client sees the end of the body, and
// EventSource reconnects).
class EventStream {
 public:
  EventStream() = default;

  // Any thread. True when the event was taken and the bytes held stay
  // below the stream's limit (see Stream::write()); false when it was
  // refused (see encode_event(), with a line on standard error naming the
  // field), the stream is done, or it holds as much as its limit: a client
  // that does not keep up. A pusher may skip such a client, or end it: it
  // comes back with its Last-Event-ID.
  bool send(const ServerEvent& event);
  // A comment (see encode_comment()), as the heartbeat sends.
  bool comment(std::string_view text);
  // Ends the body (the client reconnects after its retry time).
  void end();

  bool valid() const { return state_ != nullptr; }
  bool done() const;
  bool client_gone() const;
  void on_client_gone(std::function<void()> callback);
  // The stream beneath, for buffered() and on_ready().
  Stream& stream();

  static Response later() { return Response{}; }

 private:
  struct State;
  friend EventStream open_event_stream(Reply& reply, EventStreamOptions options);
  friend std::size_t publish(std::span<EventStream> streams, const ServerEvent& event);
  std::shared_ptr<State> state_;
};

// Sends `event` to every stream of `streams`, as send() would to each, but
// encoded once: every stream's output shares the one text, which is in
// memory once however many streams wait to send it. Any thread: the streams served by the calling
// thread's loop take it at once; those of each other loop with one post to
// that loop, not one per stream. Returns how many streams it went to: the
// valid ones not done(); 0 when the event cannot be sent as given (see
// encode_event(), with a line on standard error naming the field). A
// client that does not keep up is told by buffered() reaching
// buffer_limit(), as with send().
//
//   std::erase_if(subscribers, [](const lirn::EventStream& e) { return e.done(); });
//   lirn::publish(subscribers, {.event = "price", .data = "{\"eur\":3}"});
std::size_t publish(std::span<EventStream> streams, const ServerEvent& event);

// Opens an event stream as the request's answer: status 200,
// "Content-Type: text/event-stream", "Cache-Control: no-cache" and the
// Context's own headers. Where ctx.stream() may be called (a route handler,
// or its middleware); the handler returns events.later().
EventStream open_event_stream(Context& ctx, EventStreamOptions options = {});
// The same from a Reply taken with ctx.defer(), from any thread.
EventStream open_event_stream(Reply& reply, EventStreamOptions options = {});

}  // namespace lirn
