#pragma once
// The storage one event loop's requests reuse, one after another: the parse
// record, the Context handed to handlers, the kept storage of the last
// answer, the keep-alive lines, the header lines checked last, the Date line and the gzip stream.
// Whoever runs the loop owns one and hands it in (the parse record to the loop, the rest through
// the callback's user data), so per-request work allocates nothing and no state is shared between
// loops.

#include "lirn/base/lease.h"
#include "lirn/core/context.h"
#include "lirn/core/response_storage.h"
#include "lirn/http1/parse_record.h"
#include "lirn/server/checked_lines.h"
#include "lirn/server/compression.h"
#include "lirn/server/date_line.h"
#include "lirn/server/deferred_answers.h"
#include "lirn/server/http_rules.h"
#include "lirn/server/method_answers.h"
#include "lirn/server/response_writer.h"
#include "lirn/server/server_config.h"

namespace lirn {

class FastRouter;
class ContextHybridRouter;

struct RequestStorage {
  explicit RequestStorage(const PicoevConfig& config) : keep_alive(config) {
    keep_alive.remember_checks_in(&checked_lines);
    context.response_storage = &responses;
    context.reply_maker = &deferred;
    deferred.follow(this, rules.reply_timeout_secs, rules.stream_buffer_bytes);
  }
  RequestStorage(const RequestStorage&) = delete;
  RequestStorage& operator=(const RequestStorage&) = delete;

  // From now on the loop's answers follow `new_rules`: the keep-alive lines
  // are made from them.
  void follow(const HttpRules& new_rules) {
    rules = new_rules;
    deferred.follow(this, rules.reply_timeout_secs, rules.stream_buffer_bytes);
    if (!rules.service) return;
    compressor.follow(rules.compression);
    keep_alive = KeepAliveLines(rules, rules.date ? &date : nullptr,
                                rules.compression.on ? &compressor : nullptr);
    keep_alive.remember_checks_in(&checked_lines);
  }

  http1::ParseRecord parse;
  Context context;  // its texts and maps keep their storage between requests
  bool context_in_use = false;
  ResponseStorage responses;
  KeepAliveLines keep_alive;
  // The header lines the loop's answers passed the writer's checks with last.
  CheckedLines checked_lines;
  // The HTTP this loop's answers follow; set through follow().
  HttpRules rules;
  // The HEAD, OPTIONS and 405 answers of listen(settings) (rules.method_answers).
  MethodAnswers method_answers;
  // Replies taken with ctx.defer(), on their way to the connection.
  DeferredAnswers deferred;
  // The loop's Date text, when its rules want one (see DateLine::follow()
  // for the clock it is refreshed by).
  DateLine date;
  // The loop's gzip stream and its output, when its rules compress.
  AnswerCompressor compressor;
  // The routers this loop looks routes up in, when it has its own (every
  // loop but the first); null: the application's.
  FastRouter* fast_router = nullptr;
  ContextHybridRouter* hybrid_router = nullptr;
};

// The Context for the request being answered: the storage's own when it is
// free, else (no storage, or a callback entered again while it is in use) a
// fresh one.
class ContextLease : public base::Lease<Context> {
 public:
  explicit ContextLease(RequestStorage* storage)
      : Lease(storage != nullptr ? &storage->context : nullptr,
              storage != nullptr ? &storage->context_in_use : nullptr) {}
};

}  // namespace lirn
