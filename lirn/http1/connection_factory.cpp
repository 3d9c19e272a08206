#include "lirn/http1/connection_factory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <new>

namespace lirn::http1 {

ConnectionFactory::ConnectionFactory(const ConnectionSettings& settings)
    : settings_(settings),
      max_header_lines_(
          static_cast<std::size_t>(settings.max_headers > 0 ? settings.max_headers : 0)),
      parse_record_(settings.parse_record != nullptr ? settings.parse_record : &own_record_),
      bodies_(settings.max_bodies_total),
      answers_(settings.max_answers_total),
      request_blocks_(settings.max_read),
      answer_blocks_(settings.max_write) {}

const char* ConnectionFactory::invalid_setting() const {
  const ConnectionSettings& s = settings_;
  if (s.on_request == nullptr) return "no request callback";
  if (s.max_body == 0) return "body limit not positive";
  if (s.max_bodies_total == 0) return "total of bodies not positive";
  if (s.max_answers_total == 0) return "total of answers not positive";
  if (s.max_headers <= 0) return "header limit not positive";
  if (s.max_read == 0 || s.max_read > io::BufferPool::kMaxBlockSize)
    return "request buffer size out of range";
  if (s.max_write == 0 || s.max_write > io::BufferPool::kMaxBlockSize)
    return "response buffer size out of range";
  return nullptr;
}

io::Session* ConnectionFactory::open(void* place, const io::SessionStart& start) {
  auto* connection =
      ::new (place) Connection(request_blocks_, answer_blocks_, settings_.on_request,
                               settings_.user_data, max_header_lines_, parse_record_,
                               BodyLimits{.max_body = settings_.max_body,
                                          .budget = &bodies_,
                                          .route_limit = settings_.route_body_limit});
  connection->set_refusal_callback(settings_.on_refusal);
  connection->set_output_budget(&answers_);
  connection->watch_drain(start.drain_requested);
  connection->set_peer_address(start.peer_address);
  connection->set_owner(start.identity, start.inbox);
  return connection;
}

void ConnectionFactory::trim() {
  request_blocks_.trim();
  answer_blocks_.trim();
  bodies_.trim();
  // Answers and bodies beyond the blocks live on the heap (moved-in bodies,
  // answers that outgrew their block, large request bodies). Once many of
  // them were held at once and have gone, the allocator is asked to hand
  // its free pages back: glibc's keeps them otherwise. (A per-loop peak
  // this large is rare; the call is not.)
  const std::size_t answers_peak = answers_.take_peak();
  const std::size_t bodies_peak = bodies_.take_peak();
  if (answers_peak + bodies_peak >= kHeapTrimFrom &&
      answers_.used() + bodies_.used() < kHeapTrimFrom / 2) {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }
}

}  // namespace lirn::http1
