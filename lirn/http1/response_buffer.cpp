#include "lirn/http1/response_buffer.h"

#include <unistd.h>

#include <algorithm>
#include <utility>

namespace lirn::http1 {

char* ResponseBuffer::extend_spilled(std::size_t n) {
  if (!spilled_ && region_ == nullptr && pool_ != nullptr) {
    // The first bytes since everything went out: a block for them (end_ is 0).
    region_ = pool_->take();
    if (region_ != nullptr) {
      capacity_ = pool_->block_size();
      if (n <= capacity_) {
        end_ = n;
        return region_;
      }
    }
  }
  if (!spilled_) {
    spill_.reserve(end_ + n);
    spill_.assign(region_, region_ + end_);
    spilled_ = true;
  }
  spill_.resize(end_ + n);
  char* p = spill_.data() + end_;
  end_ += n;
  return p;
}

void ResponseBuffer::append_owned(std::string&& text) {
  if (text.empty()) return;
  if (pieces_ == nullptr) {
    pieces_ = std::make_unique<Pieces>();
    pieces_->list.reserve(4);
  }
  const std::size_t size = text.size();
  // Counted once it is listed: a list that cannot grow leaves nothing counted.
  pieces_->list.push_back(Piece{end_, std::move(text)});
  unsent_owned_ += size;
}

void ResponseBuffer::append_shared(const std::shared_ptr<const std::string>& text) {
  if (text == nullptr || text->empty()) return;
  if (pieces_ == nullptr) {
    pieces_ = std::make_unique<Pieces>();
    pieces_->list.reserve(4);
  }
  const std::size_t size = text->size();
  pieces_->list.push_back(Piece{end_, std::string(), -1, 0, 0, text});
  unsent_owned_ += size;
}

void ResponseBuffer::append_file(int fd, std::uint64_t offset, std::size_t length) {
  if (length == 0) {
    ::close(fd);
    return;
  }
  if (pieces_ == nullptr) {
    pieces_ = std::make_unique<Pieces>();
    pieces_->list.reserve(4);
  }
  Piece piece{end_, std::string(), fd, offset, length};
  try {
    pieces_->list.push_back(std::move(piece));
  } catch (...) {
    ::close(fd);
    throw;
  }
  unsent_owned_ += length;
  unsent_file_ += length;
}

ResponseBuffer::FileFront ResponseBuffer::file_front_with_pieces() const {
  const Piece& next = pieces_->list[pieces_->next];
  if (begin_ < next.at || next.fd < 0) return {};
  return {next.fd, next.offset + pieces_->done, next.file_length - pieces_->done};
}

bool ResponseBuffer::file_after_segments_with_pieces() const {
  for (std::size_t i = pieces_->next; i < pieces_->sent; ++i) {
    if (pieces_->list[i].fd >= 0) return pieces_->list[i].at > begin_ || i != pieces_->next;
  }
  return false;
}

void ResponseBuffer::close_files(std::size_t from) {
  for (std::size_t i = from; i < pieces_->list.size(); ++i) {
    Piece& piece = pieces_->list[i];
    if (piece.fd >= 0) ::close(piece.fd);
    piece.fd = -1;
  }
}

int ResponseBuffer::send() {
  const std::size_t size = end_ - sent_end_ + unsent_owned_;
  last_begin_ = sent_end_;
  ++answers_;
  send_piece();
  return static_cast<int>(size);
}

void ResponseBuffer::send_piece() {
  sent_end_ = end_;
  if (unsent_owned_ != 0) [[unlikely]] {
    // The pieces of the answer just ended join the pending ones.
    owned_pending_ += unsent_owned_;
    file_pending_ += unsent_file_;
    unsent_owned_ = 0;
    unsent_file_ = 0;
    pieces_->sent = pieces_->list.size();
  }
}

void ResponseBuffer::drop_unsent_pieces() {
  close_files(pieces_->sent);
  pieces_->list.resize(pieces_->sent);
  unsent_owned_ = 0;
  unsent_file_ = 0;
  if (pieces_->list.empty()) pieces_.reset();  // an idle connection holds no memory
}

std::string_view ResponseBuffer::front_with_pieces() const {
  const Piece& next = pieces_->list[pieces_->next];
  if (begin_ < next.at) return {data() + begin_, next.at - begin_};
  // A file range is no bytes in memory: see file_front().
  return next.bytes().substr(next.fd >= 0 ? 0 : pieces_->done);
}

std::span<const iovec> ResponseBuffer::segments_with_pieces(std::span<iovec> into) const {
  std::size_t filled = 0;
  const auto add = [&](const char* p, std::size_t n) {
    if (n == 0 || filled == into.size()) return;
    // The system's type has no const; the bytes are only read.
    into[filled++] = iovec{const_cast<char*>(p), n};
  };
  std::size_t at = begin_;
  if (owned_pending_ != 0) {
    for (std::size_t i = pieces_->next; i < pieces_->sent && filled < into.size(); ++i) {
      const Piece& piece = pieces_->list[i];
      add(data() + at, piece.at - at);
      // A file range goes with sendfile(): the segments end before it.
      if (piece.fd >= 0) return into.first(filled);
      const std::size_t done = i == pieces_->next ? pieces_->done : 0;
      const std::string_view bytes = piece.bytes();
      add(bytes.data() + done, bytes.size() - done);
      at = piece.at;
    }
  }
  add(data() + at, sent_end_ - at);
  return into.first(filled);
}

std::string ResponseBuffer::pending_copy() const {
  std::string out;
  out.reserve(pending_size());
  std::size_t at = begin_;
  if (owned_pending_ != 0) {
    for (std::size_t i = pieces_->next; i < pieces_->sent; ++i) {
      const Piece& piece = pieces_->list[i];
      out.append(data() + at, piece.at - at);
      const std::size_t done = i == pieces_->next ? pieces_->done : 0;
      if (piece.fd >= 0) {
        const std::size_t was = out.size();
        out.resize(was + piece.file_length - done);
        const ssize_t n = ::pread(piece.fd, out.data() + was, piece.file_length - done,
                                  static_cast<off_t>(piece.offset + done));
        out.resize(was + (n > 0 ? static_cast<std::size_t>(n) : 0));
      } else {
        out.append(piece.bytes().substr(done));
      }
      at = piece.at;
    }
  }
  out.append(data() + at, sent_end_ - at);
  return out;
}

bool ResponseBuffer::consume(std::size_t n) {
  if (owned_pending_ == 0) [[likely]] {
    begin_ += std::min(n, sent_end_ - begin_);
    if (begin_ != sent_end_) return false;
    if (sent_end_ == end_) start_over();
    return true;
  }
  consume_with_pieces(std::min(n, pending_size()));
  return !has_pending();
}

void ResponseBuffer::consume_with_pieces(std::size_t n) {
  Pieces& pieces = *pieces_;
  while (n > 0) {
    if (owned_pending_ == 0) {
      begin_ += n;  // region bytes after the last pending piece
      break;
    }
    Piece& piece = pieces.list[pieces.next];
    const std::size_t before = std::min(n, piece.at - begin_);
    begin_ += before;
    n -= before;
    if (n == 0) break;
    const std::size_t taken = std::min(n, piece.size() - pieces.done);
    pieces.done += taken;
    owned_pending_ -= taken;
    if (piece.fd >= 0) file_pending_ -= taken;
    n -= taken;
    if (pieces.done == piece.size()) {
      // Written whole: its memory (or its file) goes at once, not with the
      // last answer.
      if (piece.fd >= 0) {
        ::close(piece.fd);
        piece.fd = -1;
        piece.file_length = 0;
      }
      std::string().swap(piece.text);
      piece.shared.reset();
      pieces.done = 0;
      ++pieces.next;
    }
  }
  // A streamed body may never let the queue run empty: the pieces written
  // whole go from the list once they are most of it, so that a long stream
  // holds the pieces it has pending and not one record per piece sent.
  if (pieces.next >= kCompactFrom && pieces.next * 2 >= pieces.list.size()) {
    const auto written = static_cast<std::ptrdiff_t>(pieces.next);
    pieces.list.erase(pieces.list.begin(), pieces.list.begin() + written);
    pieces.sent -= pieces.next;
    pieces.next = 0;
  }
  if (begin_ == sent_end_ && sent_end_ == end_) start_over();
}

bool ResponseBuffer::release_pieces() {
  if (owned_pending_ != 0 || unsent_owned_ != 0) return false;
  pieces_.reset();
  return true;
}

void ResponseBuffer::start_over() {
  if (pieces_ != nullptr && !release_pieces()) [[unlikely]]
    return;
  // Everything is out: start again at the beginning of the region.
  begin_ = sent_end_ = end_ = last_begin_ = 0;
  if (spilled_) {
    spilled_ = false;
    std::vector<char>().swap(spill_);
  }
  give_back_region();
}

void ResponseBuffer::give_back_region() {
  if (pool_ == nullptr || region_ == nullptr) return;
  pool_->give(region_);
  region_ = nullptr;
  capacity_ = 0;
}

}  // namespace lirn::http1
