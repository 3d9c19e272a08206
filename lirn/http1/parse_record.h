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

#include "lirn/base/lease.h"
#include "lirn/http1/request_parser.h"

namespace lirn::http1 {

struct ParseRecord {
  ParsedRequest request;
  bool in_use = false;
};

class ParseLease : public base::Lease<ParsedRequest> {
 public:
  explicit ParseLease(ParseRecord& record) : Lease(&record.request, &record.in_use) {}
};

}  // namespace lirn::http1
