#include "lirn/websocket/websocket_session.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "lirn/websocket/topics.h"

namespace lirn::websocket {

WebSocketSession::WebSocketSession(std::shared_ptr<const detail::WebSocketEndpoint> endpoint,
                                   std::string protocol, SessionLimits limits,
                                   std::string_view peer_address, io::Identity identity,
                                   std::shared_ptr<io::LoopInbox> inbox,
                                   std::optional<DeflateAgreement> deflate)
    : endpoint_(std::move(endpoint)),
      protocol_(std::move(protocol)),
      limits_(limits),
      peer_(peer_address),
      identity_(identity),
      link_(std::make_shared<detail::WebSocketLink>()),
      reader_(MessageReader::From::client, limits.max_message_bytes) {
  link_->inbox = std::move(inbox);
  link_->session = this;
  if (deflate) {
    deflate_ = std::make_unique<DeflateCodec>(*deflate);
    reader_.allow_compressed();
  }
}

WebSocketSession::~WebSocketSession() {
  link_->session = nullptr;
  close_wait_.cancel();
  state_ = State::closed;  // a send from the close callback does nothing
  for (const std::string& topic : topics_) endpoint_->topics->unsubscribe(topic, this);
  // Gone without a close frame either way (§7.1.5: 1006).
  ended(close_code::abnormal, {});
}

void WebSocketSession::start() {
  channel_ = endpoint_->make();
  channel_->session_ = this;
  if (endpoint_->open) {
    in_callback_ = true;
    endpoint_->open(*channel_);
    in_callback_ = false;
  }
}

// One read buffer per loop thread, for all its connections: the loop reads
// into it and hands the bytes over at once (received(n)), and the session
// keeps nothing in it past that, so an idle connection holds no read
// buffer of its own.
static char* loop_read_buffer() {
  thread_local const std::unique_ptr<char[]> buffer(new char[WebSocketSession::kReadBytes]);
  return buffer.get();
}

std::span<char> WebSocketSession::read_space() {
  if (state_ == State::closed || buffered_amount() > 0) return {};
  return {loop_read_buffer(), kReadBytes};
}

void WebSocketSession::received(std::size_t n) {
  if (n > 0) take(std::span<char>(loop_read_buffer(), n));
}

std::size_t WebSocketSession::received(std::span<char> bytes) {
  if (state_ == State::closed) return 0;
  take(bytes);
  return bytes.size();
}

void WebSocketSession::take(std::span<char> bytes) {
  heard_ = true;
  in_callback_ = true;
  reader_.feed(bytes, *this);
  in_callback_ = false;
  if (!reader_.failed() || state_ == State::closed) return;
  if (state_ == State::open) {
    // Failing the connection (§7.1.7): the close frame says why, and
    // nothing more is read or awaited.
    send_close(reader_.failure_code(), reader_.failure_reason(), State::closed);
  } else {
    // Our close frame has gone already; no frame may follow it (§5.5.1).
    state_ = State::closed;
    close_wait_.cancel();
  }
}

void WebSocketSession::on_message(Opcode op, std::string_view payload) {
  if (state_ != State::open || endpoint_->message == nullptr) return;
  endpoint_->message(endpoint_->message_callback.get(), *channel_, payload, op == Opcode::binary);
}

void WebSocketSession::on_compressed_message(Opcode op, std::string_view payload) {
  if (state_ != State::open || deflate_ == nullptr) return;
  inflated_.clear();
  // The limit holds for the inflated size (RFC 7692 §8.1 warns of the
  // rest): inflating stops just past it.
  switch (deflate_->decompress(payload, limits_.max_message_bytes, inflated_)) {
    case DeflateCodec::Inflated::ok: break;
    case DeflateCodec::Inflated::too_big:
      send_close(close_code::message_too_big, "message longer than the server takes",
                 State::closed);
      return;
    case DeflateCodec::Inflated::corrupt:
      send_close(close_code::invalid_payload, "compressed message that does not inflate",
                 State::closed);
      return;
  }
  if (op == Opcode::text && !valid_utf8(inflated_)) {
    send_close(close_code::invalid_payload, "text that is not UTF-8", State::closed);
    return;
  }
  on_message(op, inflated_);
  // One large message does not pin its size for the connection's life.
  if (inflated_.capacity() > (std::size_t{64} << 10)) std::string().swap(inflated_);
}

void WebSocketSession::on_ping(std::string_view payload) {
  // §5.5.2: a pong with the ping's payload, unless closing already.
  if (state_ == State::open) queue(Opcode::pong, payload);
}

void WebSocketSession::on_pong(std::string_view) {}

void WebSocketSession::on_close(std::uint16_t code, std::string_view reason) {
  if (state_ == State::open) {
    // §5.5.1: answered with a close frame; with the code received, as is
    // usual, or with none when the peer's had none.
    if (code == close_code::no_status) {
      queue(Opcode::close, {});
      ended(code, reason);
    } else {
      send_close(code, reason, State::closed);
      return;
    }
  } else {
    ended(code, reason);
  }
  state_ = State::closed;
  close_wait_.cancel();
}

void WebSocketSession::queue(Opcode op, std::string_view payload, bool compressed) {
  // A small frame (most are) goes in with one append, head and payload
  // together; a larger one after its head.
  char frame[kMaxHeadBytes + kSmallFrame];
  const std::size_t n = encode_head(frame, op, true, payload.size());
  if (compressed) frame[0] = static_cast<char>(frame[0] | 0x40);
  if (sent_ > 0 && sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  }
  if (payload.size() <= kSmallFrame) {
    if (!payload.empty()) std::memcpy(frame + n, payload.data(), payload.size());
    out_.append(frame, n + payload.size());
  } else {
    out_.append(frame, n);
    out_.append(payload);
  }
  wake();
}

void WebSocketSession::queue_small(Opcode op, std::string_view payload) {
  // The head of a final frame with a 7-bit length (§5.2), written here.
  char frame[2 + 125];
  frame[0] = static_cast<char>(0x80 | static_cast<std::uint8_t>(op));
  frame[1] = static_cast<char>(payload.size());
  if (sent_ > 0 && sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  }
  if (!payload.empty()) std::memcpy(frame + 2, payload.data(), payload.size());
  out_.append(frame, 2 + payload.size());
  wake();
}

bool WebSocketSession::has_room(std::size_t bytes) {
  if (state_ != State::open) return false;
  if (buffered_amount() + bytes <= limits_.max_buffered_bytes) return true;
  // The peer does not take what it is sent: 1008, the server's policy of
  // bounded buffers broken. The frame reaches it if it ever reads.
  send_close(close_code::policy_violation, "client reads too slowly", State::closed);
  return false;
}

bool WebSocketSession::send(std::string_view message, bool binary) {
  const Opcode op = binary ? Opcode::binary : Opcode::text;
  // Below min_bytes a message goes as it is (RFC 7692 §6).
  if (deflate_ == nullptr || state_ != State::open ||
      message.size() < endpoint_->compression.min_bytes) {
    if (!has_room(message.size() + kMaxHeadBytes)) return false;
    if (message.size() < 126) {
      queue_small(op, message);
    } else {
      queue(op, message);
    }
    return true;
  }
  deflated_.clear();
  if (!deflate_->compress(message, deflated_)) {
    send_close(close_code::internal_error, "out of memory compressing", State::closed);
    return false;
  }
  const bool sent = has_room(deflated_.size() + kMaxHeadBytes);
  if (sent) queue(op, deflated_, true);
  if (deflated_.capacity() > (std::size_t{64} << 10)) std::string().swap(deflated_);
  return sent;
}

bool WebSocketSession::send_frame(std::string_view frame) {
  if (!has_room(frame.size())) return false;
  if (sent_ > 0 && sent_ == out_.size()) {
    out_.clear();
    sent_ = 0;
  }
  out_.append(frame);
  wake();
  return true;
}

bool WebSocketSession::subscribe(std::string_view topic) {
  if (state_ != State::open || endpoint_->topics == nullptr) return false;
  if (std::find(topics_.begin(), topics_.end(), topic) != topics_.end()) return true;
  if (!endpoint_->topics->subscribe(topic, this, link_->inbox)) return false;
  topics_.emplace_back(topic);
  return true;
}

bool WebSocketSession::unsubscribe(std::string_view topic) {
  const auto at = std::find(topics_.begin(), topics_.end(), topic);
  if (at == topics_.end()) return false;
  topics_.erase(at);
  endpoint_->topics->unsubscribe(topic, this);
  return true;
}

void WebSocketSession::close(std::uint16_t code, std::string_view reason) {
  if (state_ != State::open) return;
  if (!valid_close_code(code)) code = close_code::normal;
  send_close(code, reason, State::closing);
}

void WebSocketSession::send_close(std::uint16_t code, std::string_view reason, State next) {
  queue(Opcode::close, close_payload(code, reason));
  state_ = next;
  ended(code, reason);
  if (next == State::closing && link_->inbox != nullptr && !close_wait_.active()) {
    close_wait_ = link_->inbox->after(std::chrono::milliseconds(kCloseWaitMs), [link = link_] {
      if (link->session == nullptr) return;
      link->session->state_ = State::closed;
      link->session->wake();
    });
  }
}

void WebSocketSession::ended(std::uint16_t code, std::string_view reason) {
  if (end_told_ || channel_ == nullptr) return;
  end_told_ = true;
  if (endpoint_->close) endpoint_->close(*channel_, code, reason);
}

void WebSocketSession::wake() {
  if (in_callback_ || link_->inbox == nullptr) return;
  link_->inbox->resume(identity_);
}

std::span<const iovec> WebSocketSession::output_segments(std::span<iovec> into) const {
  if (buffered_amount() == 0 || into.empty()) return {};
  into[0] = iovec{const_cast<char*>(out_.data() + sent_), buffered_amount()};
  return into.first(1);
}

void WebSocketSession::written(std::size_t n) {
  sent_ += n;
  if (sent_ < out_.size()) {
    backed_up_ = true;
    return;
  }
  out_.clear();
  sent_ = 0;
  // A large queue once sent goes back, so a burst does not pin its size.
  if (out_.capacity() > (std::size_t{64} << 10)) std::string().swap(out_);
  if (backed_up_ && state_ == State::open && endpoint_->drain) {
    backed_up_ = false;
    in_callback_ = true;
    endpoint_->drain(*channel_);
    in_callback_ = false;
  }
}

io::SessionStatus WebSocketSession::status() const {
  return io::SessionStatus{
      .wants = buffered_amount() > 0     ? io::SessionWants::write
               : state_ == State::closed ? io::SessionWants::close
                                         : io::SessionWants::read,
      .idle = false,
  };
}

void WebSocketSession::time_out() {
  if (state_ == State::closing) {
    state_ = State::closed;  // the peer never answered our close
    return;
  }
  if (state_ != State::open) return;
  if (heard_) {
    // §5.5.2: a ping keeps the connection alive through idle middleboxes
    // and tells a peer that still answers from one that has gone.
    heard_ = false;
    queue(Opcode::ping, {});
    return;
  }
  send_close(close_code::going_away, "idle for too long", State::closed);
}

void WebSocketSession::begin_drain() {
  if (state_ == State::open)
    send_close(close_code::going_away, "server going away", State::closing);
}

}  // namespace lirn::websocket

namespace lirn {

bool WebSocketChannel::send(std::string_view message, bool binary) {
  return session_ != nullptr && session_->send(message, binary);
}
void WebSocketChannel::close(std::uint16_t code, std::string_view reason) {
  if (session_ != nullptr) session_->close(code, reason);
}
std::size_t WebSocketChannel::buffered_amount() const {
  return session_ != nullptr ? session_->buffered_amount() : 0;
}
std::string_view WebSocketChannel::protocol() const {
  return session_ != nullptr ? session_->protocol() : std::string_view{};
}
bool WebSocketChannel::is_open() const { return session_ != nullptr && session_->is_open(); }
std::string_view WebSocketChannel::peer_address() const {
  return session_ != nullptr ? session_->peer_address() : std::string_view{};
}
bool WebSocketChannel::subscribe(std::string_view topic) {
  return session_ != nullptr && session_->subscribe(topic);
}
bool WebSocketChannel::unsubscribe(std::string_view topic) {
  return session_ != nullptr && session_->unsubscribe(topic);
}
WebSocketSender WebSocketChannel::sender() const {
  return session_ != nullptr ? WebSocketSender(session_->link()) : WebSocketSender();
}

bool WebSocketSender::send(std::string message, bool binary) const {
  if (link_ == nullptr || link_->inbox == nullptr) return false;
  return link_->inbox->post([link = link_, message = std::move(message), binary] {
    if (link->session != nullptr) link->session->send(message, binary);
  });
}

bool WebSocketSender::close(std::uint16_t code, std::string reason) const {
  if (link_ == nullptr || link_->inbox == nullptr) return false;
  return link_->inbox->post([link = link_, code, reason = std::move(reason)] {
    if (link->session != nullptr) link->session->close(code, reason);
  });
}

}  // namespace lirn
