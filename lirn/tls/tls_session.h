#pragma once
// HTTPS on the event loop: a session that wraps the session of the
// protocol it carries (an HTTP/1 connection) and speaks TLS to the socket.
// The loop moves ciphertext as it moves any session's bytes; this session
// decrypts what came into the inner session's read space and encrypts the
// inner session's output (file ranges too: read with pread() and
// encrypted, as sendfile() cannot encrypt) when the loop asks what goes
// next. OpenSSL works on memory here, never on the socket, so a handshake,
// a read or a write never blocks the loop and plain connections go through
// the loop exactly as before: TLS is a different session type, not a test
// on the plain path.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "lirn/io/loop_inbox.h"
#include "lirn/io/session.h"
#include "lirn/tls/kernel_tls.h"
#include "lirn/tls/tls_context.h"

typedef struct bio_st BIO;

namespace lirn::tls {

class TlsSessionFactory;

class TlsSession final : public io::Session {
 public:
  TlsSession(TlsSessionFactory& factory, io::Session* inner, const io::SessionStart& start);
  ~TlsSession() override;

  std::span<char> read_space() override;
  void received(std::size_t n) override;
  std::size_t received(std::span<char> bytes) override;
  std::span<const iovec> output_segments(std::span<iovec> into) const override;
  void written(std::size_t n) override;
  FileOutput output_file() const override;
  bool output_file_follows() const override;
  io::SessionStatus status() const override;
  void time_out() override;
  void begin_drain() override { inner_->begin_drain(); }
  bool holds_memory() const override;
  std::size_t shared_output_bytes() const override { return inner_->shared_output_bytes(); }
  bool hears_idle_spells() const override { return inner_on_heap_; }

 private:
  // Decrypted bytes go to the inner session while it takes them; the
  // handshake goes on first.
  void pump();
  // The inner session's output is encrypted, up to kOutputAhead bytes of
  // ciphertext waiting. The loop asks for output through const calls;
  // encrypting then changes only what this session keeps for it.
  void encrypt() const;
  // An OpenSSL call returned `result`: waiting for bytes, or the end.
  void settle(int result) const;
  bool handshake_done() const;
  // The connection is idle: the memory the BIOs keep for ciphertext goes.
  void release_buffers() const;
  // The inner session is done and hands the connection to a successor (an
  // upgrade to WebSocket): the successor is carried over this same TLS
  // connection from here on. False when there is none.
  bool adopt_successor();
  // Once the handshake's last bytes went: the sending keys go to the
  // kernel, or this connection stays with OpenSSL's sending.
  void hand_to_kernel() const;
  // Whether the kernel encrypts this connection's output: it is then the
  // inner session's output as it is.
  bool kernel_sends() const { return kernel_ == Kernel::sending; }
  // The kernel's sending cannot go on (see the .cpp): ends the connection.
  bool kernel_lost() const;

  TlsSessionFactory& factory_;
  // The session TLS carries: first the one made in place after this one,
  // then (inner_on_heap_) a successor it handed the connection to.
  io::Session* inner_;
  bool inner_on_heap_ = false;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;   // ciphertext received, for OpenSSL to read (owned by ssl_)
  BIO* out_ = nullptr;  // ciphertext OpenSSL wrote, for the socket (owned by ssl_)
  // The connection has ended (a failed or stalled handshake, a TLS error,
  // the peer's close_notify, a file that shrank): what waits in out_ goes
  // (an alert, perhaps), then it closes.
  mutable bool ended_ = false;
  mutable bool shutdown_sent_ = false;  // close_notify is in out_ or gone
  // Kernel TLS (TlsSettings::kernel_tls): off, the keys being watched for
  // while the handshake goes, or the kernel sends.
  enum class Kernel : std::uint8_t { off, watching, sending };
  mutable Kernel kernel_ = Kernel::off;
  int fd_ = -1;
  // What the keys are made of, and then whether the peer asks for a new
  // sending key; null when off.
  mutable std::unique_ptr<KeyWatch> watch_;
  io::LoopTimer handshake_timer_;
};

class TlsSessionFactory final : public io::SessionFactory {
 public:
  // `inner` makes the sessions TLS carries; it and `context` must outlive
  // the factory.
  TlsSessionFactory(io::SessionFactory& inner, const TlsContext& context,
                    int handshake_timeout_secs);

  const char* invalid_setting() const override { return inner_.invalid_setting(); }
  std::size_t session_size() const override;
  std::size_t session_align() const override;
  io::Session* open(void* place, const io::SessionStart& start) override;
  void trim() override { inner_.trim(); }

  // One TLS record's plaintext at most: what a read takes from the socket,
  // and what is encrypted at a time.
  static constexpr std::size_t kRecord = 16384;

 private:
  friend class TlsSession;
  std::size_t inner_offset() const;

  io::SessionFactory& inner_;
  const TlsContext& context_;
  int handshake_timeout_secs_;
  // The loop's one thread uses it between a read and its received(), or
  // for one file read: every session of the loop shares it.
  std::unique_ptr<char[]> scratch_;
};

}  // namespace lirn::tls
