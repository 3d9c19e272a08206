#pragma once
// The sessions of one event loop's HTTP/1 connections: what every
// connection of the loop shares (the callbacks, the parse record, the
// memory pools and the budget for large bodies), and the construction of
// each connection in the storage the loop keeps for it.

#include <cstddef>

#include "lirn/http1/body_budget.h"
#include "lirn/http1/connection.h"
#include "lirn/http1/output_budget.h"
#include "lirn/http1/parse_record.h"
#include "lirn/io/buffer_pool.h"
#include "lirn/io/session.h"

namespace lirn::http1 {

struct ConnectionSettings {
  RequestCallback on_request = nullptr;
  RefusalCallback on_refusal = nullptr;  // optional: the connections' own refusals
  void* user_data = nullptr;
  // The record every connection parses its requests into (one request is
  // answered at a time); without one the factory keeps its own.
  ParseRecord* parse_record = nullptr;
  int max_headers = 100;  // header lines at which a request is refused
  // Blocks lent to a connection while it holds an unanswered request (head
  // and body, while it fits) or answers not yet written.
  std::size_t max_read = 8192;
  std::size_t max_write = 65536;
  std::size_t max_body = BodyLimits::kDefaultMaxBody;  // largest request body; beyond it 413
  // Asked for the body limit of each request with a body, in place of
  // max_body (see BodyLimitCallback); null, as for an application without
  // per-route limits: nothing is asked.
  BodyLimitCallback route_body_limit = nullptr;
  // All body memory beyond the request blocks, taken by every connection
  // together; a body that would pass it gets 503 and close.
  std::size_t max_bodies_total = std::size_t{64} << 20;
  // All pending answer bytes beyond each connection's small allowance,
  // taken by every connection together; while it is spent, requests wait
  // before they are answered (or the loop closes stalled readers to make
  // room: io::EventLoopSettings::close_stalled_after_ms).
  std::size_t max_answers_total = std::size_t{64} << 20;
};

class ConnectionFactory final : public io::SessionFactory {
 public:
  explicit ConnectionFactory(const ConnectionSettings& settings);
  // Every connection it opened must have been destroyed (its loop first).
  ~ConnectionFactory() override = default;

  const char* invalid_setting() const override;
  std::size_t session_size() const override { return sizeof(Connection); }
  std::size_t session_align() const override { return alignof(Connection); }
  io::Session* open(void* place, const io::SessionStart& start) override;
  // Request and answer blocks that stayed unused since the last trim go
  // back; and heap memory, once answers or bodies of kHeapTrimFrom bytes
  // or more were held at once since the last trim and most have gone.
  void trim() override;
  static constexpr std::size_t kHeapTrimFrom = std::size_t{4} << 20;

  io::BufferPool& request_blocks() { return request_blocks_; }
  io::BufferPool& answer_blocks() { return answer_blocks_; }
  OutputBudget& answer_budget() { return answers_; }

 private:
  ConnectionSettings settings_;
  std::size_t max_header_lines_;
  ParseRecord own_record_;  // used when the settings hand in none
  ParseRecord* parse_record_;
  BodyBudget bodies_;     // shared by every connection's large bodies
  OutputBudget answers_;  // shared by every connection's pending answers
  io::BufferPool request_blocks_;
  io::BufferPool answer_blocks_;
};

}  // namespace lirn::http1
