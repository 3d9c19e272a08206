#pragma once
// Where a connection parses the request it is about to answer.
//
// A ParsedRequest holds 99 header slots; setting them up for every request
// costs more than parsing a short head, and keeping one per connection costs
// memory per idle connection. So the connections of one event loop share one
// record, owned by whoever runs the loop and handed in: parse_request() sets
// every field a callback reads, and a callback reads only the slots the
// parse filled. A lease takes the shared record; should a dispatch start
// while it is in use (a callback driving another connection of the same
// record), that lease gets a ParsedRequest of its own.

#include <optional>

#include "lirn/http1/request_parser.h"

namespace lirn::http1 {

struct ParseRecord {
  ParsedRequest request;
  bool in_use = false;
};

class ParseLease {
 public:
  explicit ParseLease(ParseRecord& record) {
    if (!record.in_use) {
      record.in_use = true;
      shared_ = &record;
      request_ = &record.request;
    } else {
      request_ = &own_.emplace();
    }
  }
  ~ParseLease() {
    if (shared_ != nullptr) shared_->in_use = false;
  }
  ParseLease(const ParseLease&) = delete;
  ParseLease& operator=(const ParseLease&) = delete;

  ParsedRequest& get() { return *request_; }

 private:
  ParseRecord* shared_ = nullptr;
  std::optional<ParsedRequest> own_;
  ParsedRequest* request_ = nullptr;
};

}  // namespace lirn::http1
