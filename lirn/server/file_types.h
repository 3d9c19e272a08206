#pragma once
// The Content-Type of a served file, from its extension.

#include <string_view>

namespace lirn {

// The media type of the file `name` by the extension after its last ".",
// compared ignoring case: text types carry "; charset=utf-8". A name
// without a known extension is application/octet-stream, which a browser
// downloads rather than renders (RFC 9110, section 8.3).
std::string_view content_type_for(std::string_view name);

}  // namespace lirn
