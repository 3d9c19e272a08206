#include "lirn/core/event_stream.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "lirn/core/loop.h"
#include "lirn/io/console.h"

namespace lirn {
namespace {

bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

// Appends `prefix` + each line of `text` + "\n"; a line ends at LF, CRLF or
// CR, as the client splits the stream into lines.
void append_lines(std::string& out, std::string_view prefix, std::string_view text) {
  std::size_t at = 0;
  while (true) {
    const std::size_t end = text.find_first_of("\r\n", at);
    out.append(prefix);
    out.append(text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    out.push_back('\n');
    if (end == std::string_view::npos) return;
    at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
    if (at == text.size()) {
      // A break at the very end: the last line is empty, and is sent so.
      out.append(prefix);
      out.push_back('\n');
      return;
    }
  }
}

void report_refused(const ServerEvent& event) {
  io::console_linef(io::ConsoleStream::err,
                    "[lirn] An event whose %s holds a line break (or its id a NUL) was not "
                    "sent: a line break would end the field and start another; send such "
                    "text in data\n",
                    has_line_break(event.event) ? "event type" : "id");
}

}  // namespace

std::optional<std::string> encode_event(const ServerEvent& event) {
  if (has_line_break(event.event) || has_line_break(event.id) ||
      event.id.find('\0') != std::string_view::npos)
    return std::nullopt;
  std::string out;
  out.reserve(event.event.size() + event.id.size() + event.data.size() + 32);
  if (!event.event.empty()) out.append("event: ").append(event.event).push_back('\n');
  if (!event.id.empty()) out.append("id: ").append(event.id).push_back('\n');
  if (event.retry_ms >= 0)
    out.append("retry: ").append(std::to_string(event.retry_ms)).push_back('\n');
  // A block of a retry alone sets the time and dispatches nothing.
  if (!event.data.empty() || !event.event.empty() || !event.id.empty())
    append_lines(out, "data: ", event.data);
  out.push_back('\n');
  return out;
}

std::string encode_comment(std::string_view text) {
  std::string out;
  append_lines(out, ":", text);
  return out;
}

std::optional<std::string_view> last_event_id(const Context& ctx) {
  return ctx.request.header.get("Last-Event-ID");
}

struct EventStream::State {
  explicit State(Stream s) : stream(std::move(s)) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() {
    heartbeat.cancel();
    stream.end();
  }
  Stream stream;
  Timer heartbeat;  // set on the loop, while the loop holds the state
};

bool EventStream::send(const ServerEvent& event) {
  if (state_ == nullptr) return false;
  std::optional<std::string> bytes = encode_event(event);
  if (!bytes) {
    report_refused(event);
    return false;
  }
  return state_->stream.write(std::move(*bytes));
}

namespace detail {
// What publish() reaches beneath a Stream handle.
struct StreamAccess {
  static StreamChannel* channel(const Stream& stream) {
    return stream.holder_ != nullptr ? stream.holder_->channel.get() : nullptr;
  }
};
}  // namespace detail

std::size_t publish(std::span<EventStream> streams, const ServerEvent& event) {
  std::optional<std::string> bytes = encode_event(event);
  if (!bytes) {
    report_refused(event);
    return 0;
  }
  const detail::SharedPiece piece = detail::make_shared_piece(std::move(*bytes));
  // The streams of each other loop, to be handed over in one post.
  struct Batch {
    const void* loop;
    Loop handle;
    std::vector<std::shared_ptr<EventStream::State>> streams;
  };
  std::vector<Batch> batches;
  std::size_t sent = 0;
  for (EventStream& events : streams) {
    if (events.state_ == nullptr) continue;
    detail::StreamChannel* const channel = detail::StreamAccess::channel(events.state_->stream);
    if (channel == nullptr || channel->done()) continue;
    ++sent;
    const Loop loop = channel->loop();
    if (loop.on_loop_thread()) {
      channel->write_shared(piece);
      continue;
    }
    const void* const identity = channel->loop_identity();
    auto batch = std::find_if(batches.begin(), batches.end(),
                              [identity](const Batch& b) { return b.loop == identity; });
    if (batch == batches.end()) {
      batches.push_back(Batch{identity, loop, {}});
      batch = batches.end() - 1;
    }
    batch->streams.push_back(events.state_);
  }
  for (Batch& batch : batches) {
    // A loop that has ended drops the batch: its streams are done.
    batch.handle.post([piece, streams = std::move(batch.streams)] {
      for (const std::shared_ptr<EventStream::State>& state : streams) {
        if (detail::StreamChannel* const channel = detail::StreamAccess::channel(state->stream))
          channel->write_shared(piece);
      }
    });
  }
  return sent;
}

bool EventStream::comment(std::string_view text) {
  return state_ != nullptr && state_->stream.write(encode_comment(text));
}

void EventStream::end() {
  if (state_ != nullptr) state_->stream.end();
}

bool EventStream::done() const { return state_ == nullptr || state_->stream.done(); }
bool EventStream::client_gone() const { return state_ != nullptr && state_->stream.client_gone(); }
void EventStream::on_client_gone(std::function<void()> callback) {
  if (state_ != nullptr) state_->stream.on_client_gone(std::move(callback));
}

Stream& EventStream::stream() {
  static Stream none;
  return state_ != nullptr ? state_->stream : none;
}

EventStream open_event_stream(Context& ctx, EventStreamOptions options) {
  Reply reply = ctx.defer();
  return open_event_stream(reply, options);
}

EventStream open_event_stream(Reply& reply, EventStreamOptions options) {
  EventStream events;
  if (!reply.valid()) return events;
  reply.context().headers.set("Cache-Control", "no-cache");
  Stream stream = reply.stream(200, "text/event-stream");
  if (!stream.valid()) return events;
  const Loop loop = stream.loop();
  events.state_ = std::make_shared<EventStream::State>(std::move(stream));
  // An event stream never ends by itself: when the server stops it ends,
  // and the client reconnects (to another instance, behind a balancer).
  events.state_->stream.on_server_stop([weak = std::weak_ptr<EventStream::State>(events.state_)] {
    if (const std::shared_ptr<EventStream::State> state = weak.lock()) state->stream.end();
  });
  if (options.retry_ms >= 0)
    events.send(ServerEvent{.event = {}, .id = {}, .data = {}, .retry_ms = options.retry_ms});
  if (options.heartbeat.count() > 0) {
    // Timers start on the loop's thread; the timer holds the stream weakly,
    // so dropping the last handle ends the stream, heartbeat or not.
    const std::weak_ptr<EventStream::State> weak = events.state_;
    loop.post([weak, loop, period = options.heartbeat] {
      const std::shared_ptr<EventStream::State> state = weak.lock();
      if (state == nullptr || state->stream.done()) return;
      state->heartbeat = loop.every(period, [weak] {
        const std::shared_ptr<EventStream::State> beating = weak.lock();
        if (beating == nullptr) return;  // its destructor cancels the timer
        if (beating->stream.done()) {
          beating->heartbeat.cancel();
          return;
        }
        beating->stream.write(std::string(":\n"));
      });
    });
  }
  return events;
}

}  // namespace lirn
