#include "lirn/tls/tls_session.h"

#include <openssl/bio.h>
#include <openssl/buffer.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <new>
#include <string>

namespace lirn::tls {
namespace {

// Ciphertext read ahead of what the inner session takes, and encrypted
// ahead of what the socket takes: enough for a few records in flight,
// little enough that a client that does not read costs the server little.
constexpr std::size_t kInputAhead = 4 * TlsSessionFactory::kRecord;
constexpr std::size_t kOutputAhead = 4 * TlsSessionFactory::kRecord;

std::size_t pending(BIO* bio) { return bio == nullptr ? 0 : BIO_ctrl_pending(bio); }

// The memory an empty memory BIO keeps for the most it ever held (a
// handshake flight with its certificate chain, a record) goes back: a
// fresh, empty buffer takes its place.
void release(BIO* bio) {
  BUF_MEM* held = nullptr;
  if (bio == nullptr || pending(bio) > 0 || BIO_get_mem_ptr(bio, &held) != 1 || held == nullptr ||
      held->max == 0) {
    return;
  }
  BUF_MEM* empty = BUF_MEM_new();
  if (empty == nullptr) return;  // no memory: the old buffer stays, and works
  BIO_set_mem_buf(bio, empty, BIO_CLOSE);
}

}  // namespace

TlsSession::TlsSession(TlsSessionFactory& factory, io::Session* inner,
                       const io::SessionStart& start)
    : factory_(factory), inner_(inner), ssl_(factory.context_.new_connection()) {
  if (ssl_ != nullptr) {
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
  }
  if (ssl_ == nullptr || in_ == nullptr || out_ == nullptr) {
    // No memory for TLS: the connection closes at once.
    BIO_free(in_);
    BIO_free(out_);
    in_ = out_ = nullptr;
    ERR_clear_error();
    ended_ = true;
    return;
  }
  // An empty input reads as "more to come", not as the end of the stream.
  BIO_set_mem_eof_return(in_, -1);
  SSL_set_bio(ssl_, in_, out_);
  if (factory.context_.kernel_tls() && start.fd >= 0) {
    watch_.reset(new (std::nothrow) KeyWatch);
    if (watch_ != nullptr) {
      watch_keys(ssl_, *watch_);
      kernel_ = Kernel::watching;
      fd_ = start.fd;
    }
  }
  if (start.inbox != nullptr && *start.inbox != nullptr) {
    const std::shared_ptr<io::LoopInbox>& inbox = *start.inbox;
    const io::Identity id = start.identity;
    handshake_timer_ = inbox->after(std::chrono::seconds(factory.handshake_timeout_secs_),
                                    [this, inbox = inbox.get(), id] {
                                      if (handshake_done()) return;
                                      ended_ = true;
                                      inbox->resume(id);  // the loop closes it
                                    });
  }
}

TlsSession::~TlsSession() {
  handshake_timer_.cancel();
  if (inner_on_heap_) {
    delete inner_;
  } else {
    inner_->~Session();
  }
  SSL_free(ssl_);  // frees in_ and out_ with it
}

bool TlsSession::handshake_done() const { return ssl_ != nullptr && SSL_is_init_finished(ssl_); }

bool TlsSession::adopt_successor() {
  io::Session* next = inner_->successor();
  if (next == nullptr) return false;
  if (inner_on_heap_) {
    delete inner_;
  } else {
    inner_->~Session();
  }
  inner_ = next;
  inner_on_heap_ = true;
  // Records that came with the upgrading request and are not decrypted
  // yet are the successor's first bytes.
  pump();
  return true;
}

std::span<char> TlsSession::read_space() {
  if (ended_ || pending(in_) >= kInputAhead) return {};
  return {factory_.scratch_.get(), TlsSessionFactory::kRecord};
}

void TlsSession::received(std::size_t n) {
  if (n > 0 && !ended_) BIO_write(in_, factory_.scratch_.get(), static_cast<int>(n));
  pump();
}

std::size_t TlsSession::received(std::span<char> bytes) {
  if (ended_) return 0;
  const std::size_t room = kInputAhead - std::min(kInputAhead, pending(in_));
  const std::size_t taken = std::min(room, bytes.size());
  if (taken > 0) BIO_write(in_, bytes.data(), static_cast<int>(taken));
  pump();
  return taken;
}

void TlsSession::settle(int result) const {
  switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ: return;  // a record is not whole yet
    case SSL_ERROR_ZERO_RETURN:
      // The peer's close_notify, as a plain peer's end of stream; ours
      // answers it before the socket closes (RFC 8446, section 6.1).
      if (!shutdown_sent_) SSL_shutdown(ssl_);
      shutdown_sent_ = true;
      ERR_clear_error();
      ended_ = true;
      return;
    default:
      // A broken handshake or record (its alert, if any, is in out_).
      ERR_clear_error();
      ended_ = true;
      return;
  }
}

void TlsSession::pump() {
  if (ended_) return;
  if (!handshake_done()) {
    const int result = SSL_do_handshake(ssl_);
    if (result != 1) {
      settle(result);
      return;
    }
    handshake_timer_.cancel();
  }
  for (;;) {
    const std::span<char> space = inner_->read_space();
    if (space.empty()) return;  // its output waits, or it is closing
    const int n = SSL_read(ssl_, space.data(),
                           static_cast<int>(std::min<std::size_t>(space.size(), INT_MAX)));
    if (n <= 0 || kernel_lost()) {
      inner_->received(std::size_t{0});  // memory lent for the read goes back
      if (n <= 0) settle(n);
      return;
    }
    inner_->received(static_cast<std::size_t>(n));
  }
}

void TlsSession::hand_to_kernel() const {
  std::string why;
  const bool handed = tls::hand_to_kernel(fd_, server_send_keys(ssl_, *watch_), why);
  // The secret is not needed again (nor kept in memory for nothing).
  OPENSSL_cleanse(watch_->secret, sizeof watch_->secret);
  watch_->secret_size = 0;
  if (handed) {
    // Watched on for a KeyUpdate the peer asks for in return.
    kernel_ = Kernel::sending;
    return;
  }
  stop_watching(ssl_);
  watch_.reset();
  kernel_ = Kernel::off;
}

bool TlsSession::kernel_lost() const {
  if (!kernel_sends() || (pending(out_) == 0 && !watch_->update_requested)) return false;
  // OpenSSL wrote after its sending went to the kernel (an alert), sealed
  // with a record number the kernel has passed; or the peer asked for a
  // new sending key (a TLS 1.3 KeyUpdate, whose bytes after it are not
  // taken), which the kernel does not have. Neither can go, and the
  // connection cannot go on.
  (void)BIO_reset(out_);
  ended_ = true;
  return true;
}

void TlsSession::encrypt() const {
  if (ended_ || !handshake_done()) return;
  if (kernel_ != Kernel::off) {
    if (kernel_ == Kernel::sending) return;
    // The handshake's last records (and TLS 1.3 tickets) go first, as
    // OpenSSL sealed them: the kernel's records follow them in order.
    if (pending(out_) > 0) return;
    if (!shutdown_sent_) {
      hand_to_kernel();
      if (kernel_ == Kernel::sending) return;
    }
  }
  std::array<iovec, 4> room;
  while (pending(out_) < kOutputAhead) {
    const std::span<const iovec> segments = inner_->output_segments(room);
    const void* data = nullptr;
    std::size_t size = 0;
    if (!segments.empty()) {
      data = segments[0].iov_base;
      size = std::min(segments[0].iov_len, TlsSessionFactory::kRecord);
    } else {
      const FileOutput file = inner_->output_file();
      if (file.length == 0) return;
      const ssize_t got = ::pread(file.fd, factory_.scratch_.get(),
                                  std::min(file.length, TlsSessionFactory::kRecord),
                                  static_cast<off_t>(file.offset));
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        // The file shrank while being sent (or cannot be read): the answer
        // cannot have the length it announced.
        ended_ = true;
        return;
      }
      data = factory_.scratch_.get();
      size = static_cast<std::size_t>(got);
    }
    // Into memory, so all of it is taken at once.
    const int n = SSL_write(ssl_, data, static_cast<int>(size));
    if (n <= 0) {
      ERR_clear_error();
      ended_ = true;
      return;
    }
    inner_->written(static_cast<std::size_t>(n));
  }
}

std::span<const iovec> TlsSession::output_segments(std::span<iovec> into) const {
  encrypt();
  if (kernel_sends()) return ended_ ? std::span<const iovec>{} : inner_->output_segments(into);
  char* data = nullptr;
  const long size = out_ == nullptr ? 0 : BIO_get_mem_data(out_, &data);
  if (size <= 0 || into.empty()) return {};
  into[0] = iovec{.iov_base = data, .iov_len = static_cast<std::size_t>(size)};
  return into.first(1);
}

TlsSession::FileOutput TlsSession::output_file() const {
  if (!kernel_sends() || ended_) return {};
  return inner_->output_file();
}

bool TlsSession::output_file_follows() const {
  return kernel_sends() && !ended_ && inner_->output_file_follows();
}

void TlsSession::written(std::size_t n) {
  if (kernel_sends()) {
    inner_->written(n);
    pump();
    return;
  }
  // Sent ciphertext leaves the memory BIO.
  while (n > 0) {
    const std::size_t part = std::min(n, TlsSessionFactory::kRecord);
    BIO_read(out_, factory_.scratch_.get(), static_cast<int>(part));
    n -= part;
  }
  // Output that went may let the inner session take requests it holds.
  pump();
}

io::SessionStatus TlsSession::status() const {
  kernel_lost();
  if (ended_ || !handshake_done()) {
    const bool waits = pending(out_) > 0;
    io::SessionStatus status;
    status.wants = waits ? io::SessionWants::write
                         : (ended_ ? io::SessionWants::close : io::SessionWants::read);
    status.idle = !waits;
    return status;
  }
  encrypt();
  io::SessionStatus status = inner_->status();
  if (status.wants == io::SessionWants::close && !shutdown_sent_ && !ended_ &&
      // The loop learns here that the inner session is done; a successor
      // it names goes on over this connection, which changes only what
      // this session carries (as encrypt() changes what it keeps).
      const_cast<TlsSession*>(this)->adopt_successor()) {
    encrypt();
    status = inner_->status();
  }
  if (status.wants == io::SessionWants::close && !shutdown_sent_ && !ended_) {
    // The inner session is done and its output went: close_notify tells the
    // client the answer was not cut short (RFC 8446, section 6.1).
    if (kernel_sends()) {
      send_kernel_alert(fd_, SSL3_AL_WARNING, SSL_AD_CLOSE_NOTIFY);
    } else {
      SSL_shutdown(ssl_);
      ERR_clear_error();
    }
    shutdown_sent_ = true;
  }
  const bool waits = pending(out_) > 0;
  if (ended_)
    status.wants = waits ? io::SessionWants::write : io::SessionWants::close;
  else if (waits)
    status.wants = io::SessionWants::write;
  status.idle = status.idle && !waits;
  if (status.idle) release_buffers();
  return status;
}

void TlsSession::time_out() {
  if (handshake_done()) {
    inner_->time_out();
  } else {
    ended_ = true;
  }
}

void TlsSession::release_buffers() const {
  // Between requests the ciphertext buffers are empty: an idle connection
  // keeps OpenSSL's state (its own buffers go with SSL_MODE_RELEASE_BUFFERS)
  // and nothing more.
  release(in_);
  release(out_);
}

bool TlsSession::holds_memory() const {
  return inner_->holds_memory() || pending(in_) > 0 || pending(out_) > 0;
}

TlsSessionFactory::TlsSessionFactory(io::SessionFactory& inner, const TlsContext& context,
                                     int handshake_timeout_secs)
    : inner_(inner),
      context_(context),
      handshake_timeout_secs_(handshake_timeout_secs),
      scratch_(new char[kRecord]) {}

std::size_t TlsSessionFactory::inner_offset() const {
  const std::size_t align = inner_.session_align();
  return (sizeof(TlsSession) + align - 1) / align * align;
}

std::size_t TlsSessionFactory::session_size() const {
  return inner_offset() + inner_.session_size();
}

std::size_t TlsSessionFactory::session_align() const {
  return std::max(alignof(TlsSession), inner_.session_align());
}

io::Session* TlsSessionFactory::open(void* place, const io::SessionStart& start) {
  io::Session* inner = inner_.open(static_cast<char*>(place) + inner_offset(), start);
  return ::new (place) TlsSession(*this, inner, start);
}

}  // namespace lirn::tls
