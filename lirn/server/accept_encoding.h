#pragma once
// What a request's Accept-Encoding lines say of gzip (RFC 9110, section
// 12.5.3): whether the answer may go gzip-coded, and whether the client
// prefers that to the content as it is.

#include <string_view>

#include "lirn/core/header.h"

namespace lirn {

class AcceptEncoding {
 public:
  // Reads one Accept-Encoding field value; call once per line, as a list
  // field's lines make one list (RFC 9110, section 5.3).
  void add(std::string_view value);
  // gzip is acceptable (a weight above 0 for "gzip", "x-gzip" or "*") and
  // weighs at least as much as the list gives the content without a coding
  // ("identity", by name or through "*"). When neither is acceptable
  // ("gzip;q=0, identity;q=0") the answer goes as it is all the same: that
  // is more use to a client than a 406.
  bool prefers_gzip() const;

 private:
  // Weights in thousandths (qvalue: 0 to 1 with up to three decimals);
  // -1: the coding is not named.
  int gzip_ = -1;
  int identity_ = -1;
  int any_ = -1;
};

// The gzip verdict of a request's header lines: false without an
// Accept-Encoding line. RFC 9110 takes a request without one to accept any
// coding, but a client that sends none (a script, curl without
// --compressed) expects the bytes as they are, so none means identity.
bool request_prefers_gzip(const Header& request_header);

}  // namespace lirn
