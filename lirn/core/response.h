#pragma once
// What a handler returns: the body and, for the record, a status and header
// collection. The bytes written are the context's status and headers (see
// Context); the Response contributes its body and, when the context's
// headers name none, its Content-Type.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lirn/core/file_body.h"

#include "lirn/core/header.h"

namespace lirn {

struct Response {
  std::string body;
  Header header;
  std::int32_t status_code = 200;
  std::string status_message;  // not written: the writer derives the reason phrase
  std::string version;         // not written
  // The length a HEAD or 304 answer announces in place of body.size(),
  // when the handler knows it without making the body (a file's size);
  // -1: the body's. Answers that carry their body always announce its size.
  std::int64_t announced_length = -1;
  // A body that is a range of an open file, sent with sendfile(2) in place
  // of `body` (which is then not written) by listen(ServerSettings) and
  // listen(":port") alike. Null for answers of bytes, nearly all.
  std::shared_ptr<const FileBody> file;
  // For a 304: the Content-Type of the 200 it stands for, which the 304
  // does not carry (it has no content). Not written; under
  // listen(ServerSettings) with compression on, it gives the 304 the
  // "Vary: Accept-Encoding" and the (weak) ETag that 200 would have had
  // (RFC 9110, section 15.4.5). It must point at text that outlives the
  // answer, such as a literal. Static files set it; empty: not known.
  std::string_view not_modified_type;
  // The strong ETag in the context's headers names the content however it
  // goes: under listen(ServerSettings) with compression on, it goes weak
  // whenever the answer is one the loop gzips for this client (its type,
  // size and Accept-Encoding), even when gzip comes out no shorter and the
  // bytes go as they are. So the tag does not hang on how well the bytes
  // compress, which a 304 standing for the answer (not_modified_type)
  // cannot know without coding them, and the 200 and the 304 to one client
  // carry the same tag (RFC 9110, section 15.4.5). Static files set it;
  // false: the tag goes weak only when the body is coded.
  bool etag_weak_when_codable = false;
};

}  // namespace lirn
