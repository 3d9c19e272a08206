#pragma once
// Where a connection parses the request it is about to answer.
//
// A ParsedRequest holds 99 header slots; setting them up on the stack for
// every request costs more than parsing a short head. One per thread is
// reused instead: parse_request() sets every field a callback reads, and a
// callback reads only the slots the parse filled. Should a dispatch start
// again while that one is in use (a callback driving another connection on
// the same thread), it gets a ParsedRequest of its own.

#include <optional>

#include "lirn/platform/request_parser.h"

namespace lirn::platform {

class RequestScratch {
 public:
  RequestScratch() {
    if (!busy_) {
      busy_ = true;
      request_ = &shared_;
    } else {
      request_ = &own_.emplace();
    }
  }
  ~RequestScratch() {
    if (request_ == &shared_) busy_ = false;
  }
  RequestScratch(const RequestScratch&) = delete;
  RequestScratch& operator=(const RequestScratch&) = delete;

  ParsedRequest& get() { return *request_; }

 private:
  static inline thread_local ParsedRequest shared_;
  static inline thread_local bool busy_ = false;
  std::optional<ParsedRequest> own_;
  ParsedRequest* request_ = nullptr;
};

}  // namespace lirn::platform
