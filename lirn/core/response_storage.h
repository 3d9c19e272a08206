#pragma once
// Storage of a finished answer, kept for the next one.
//
// Every answer builds a Response whose header collection and body are
// discarded once the bytes are written. The server hands that storage back
// here after writing, and the Context's builders take it for the next
// Response, so that answers of the usual sizes stop allocating. One
// ResponseStorage serves one event loop: it is handed to the Context, never
// shared between threads.

#include <string>

#include "lirn/core/header.h"
#include "lirn/core/response.h"

namespace lirn {

class ResponseStorage {
 public:
  // Makes `header` empty, with the pair storage of the last answer kept.
  void take_header(Header& header);
  // Gives `body` the body storage of the last answer kept, text and all,
  // when that body had memory of its own: the caller assigns the new text
  // right away.
  void take_body(std::string& body);
  // Keeps the storage of a Response that is no longer needed. A very large
  // body's storage is let go instead of kept; a short one, held inside the
  // string itself, has none to keep.
  void keep(Response&& response);

 private:
  Header header_;
  std::string body_;
};

}  // namespace lirn
