#include "lirn/core/stream.h"

#include <charconv>
#include <utility>

namespace lirn {

namespace {

// Writes what `next` gives while there is room; ends the stream once it
// gives nothing more.
void pump(Stream& stream, std::function<std::optional<std::string>()>& next) {
  while (!stream.done()) {
    std::optional<std::string> piece = next();
    if (!piece) {
      stream.end();
      return;
    }
    if (!stream.write(std::move(*piece))) return;  // on_ready comes back here
  }
}

}  // namespace

namespace detail {

SharedPiece make_shared_piece(std::string&& piece) {
  char size_line[24];
  char* p = std::to_chars(size_line, size_line + 16, piece.size(), 16).ptr;
  *p++ = '\r';
  *p++ = '\n';
  std::string chunk;
  chunk.reserve(static_cast<std::size_t>(p - size_line) + piece.size() + 2);
  chunk.append(size_line, p).append(piece).append("\r\n");
  return SharedPiece{std::make_shared<const std::string>(std::move(piece)),
                     std::make_shared<const std::string>(std::move(chunk))};
}

}  // namespace detail

void Stream::pull(std::function<std::optional<std::string>()> next) {
  if (holder_ == nullptr || !next) return;
  // The callback holds a copy of the stream: the body is this function's
  // to finish. The copy goes with the callback once the stream is done.
  auto state = std::make_shared<std::pair<Stream, std::function<std::optional<std::string>()>>>(
      *this, std::move(next));
  on_ready([state] { pump(state->first, state->second); });
  loop().post([state] { pump(state->first, state->second); });
}

}  // namespace lirn
