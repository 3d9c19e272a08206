#include "lirn/server/file_types.h"

#include <array>
#include <utility>

#include "lirn/core/ascii.h"

namespace lirn {

namespace {

using TypeEntry = std::pair<std::string_view, std::string_view>;

// The common types of web sites, their names as registered with IANA.
constexpr std::array<TypeEntry, 25> kTypes{{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"xml", "application/xml"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"ico", "image/vnd.microsoft.icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"pdf", "application/pdf"},
    {"wasm", "application/wasm"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"mp3", "audio/mpeg"},
    {"map", "application/json"},
    {"md", "text/markdown; charset=utf-8"},
}};

}  // namespace

std::string_view content_type_for(std::string_view name) {
  const std::size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  const std::size_t dot = name.rfind('.');
  if (dot != std::string_view::npos && dot + 1 < name.size()) {
    const std::string_view extension = name.substr(dot + 1);
    // The length and the first letter rule out nearly every entry before
    // a comparison: a name not in the table (".bin") is looked up on each
    // request for it.
    const char first = ascii_lower(extension[0]);
    for (const auto& [known, type] : kTypes) {
      if (known.size() == extension.size() && known[0] == first && eq_ignore_case(extension, known))
        return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace lirn
