#include "lirn/core/stream.h"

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
