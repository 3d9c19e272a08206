#pragma once
// What a handler returns: the body and, for the record, a status and header
// collection. The bytes written are the context's status and headers (see
// Context); the Response contributes its body and, when the context's
// headers name none, its Content-Type.

#include <cstdint>
#include <string>

#include "lirn/core/header.h"

namespace lirn {

struct Response {
  std::string body;
  Header header;
  std::int32_t status_code = 200;
  std::string status_message;  // not written: the writer derives the reason phrase
  std::string version;         // not written
};

}  // namespace lirn
