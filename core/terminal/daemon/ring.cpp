#include "core/terminal/daemon/ring.h"

#include <algorithm>

#include "core/base/util/base64.h"

namespace corvandel::daemon {

OutputRing::OutputRing(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}

Result<OutputRing> OutputRing::restore(std::uint64_t capacity, std::uint64_t first_seq, std::uint64_t next_seq,
                                       std::string_view base64_output) {
  auto bytes = TRY(util::base64_decode(base64_output));
  if (next_seq < first_seq || next_seq - first_seq != bytes.size()) return fail("stored replay range is invalid");
  OutputRing ring(capacity);
  ring.next_seq_ = first_seq;
  std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  for (std::size_t at = 0; at < all.size(); at += kRestorePiece) ring.push(all.substr(at, kRestorePiece));
  return ring;
}

std::uint64_t OutputRing::push(std::string_view bytes) {
  std::uint64_t start = next_seq_;
  next_seq_ += bytes.size();
  // Of a piece longer than the ring only its last `capacity_` bytes stay.
  std::size_t skip = bytes.size() > capacity_ ? bytes.size() - capacity_ : 0;
  if (bytes.size() > skip) {
    chunks_.push_back(Chunk{start + skip, std::string(bytes.substr(skip))});
    held_ += bytes.size() - skip;
  }
  evict_front();
  return start;
}

void OutputRing::evict_front() {
  while (held_ > capacity_ && !chunks_.empty()) {
    Chunk& oldest = chunks_.front();
    std::uint64_t excess = held_ - capacity_;
    if (excess < oldest.bytes.size()) {
      // A fresh copy of the tail, so the cut part's memory is given back.
      oldest = Chunk{oldest.seq + excess, oldest.bytes.substr(excess)};
      held_ -= excess;
    } else {
      held_ -= oldest.bytes.size();
      chunks_.pop_front();
    }
  }
}

Replay OutputRing::replay(std::uint64_t from) const {
  std::uint64_t first = first_seq();
  std::uint64_t start = std::clamp(from, first, next_seq_);
  Replay out;
  if (from < first) out.gap = SeqGap{from, first};
  for (const Chunk& chunk : chunks_) {
    if (chunk.end() <= start) continue;
    std::uint64_t offset = start > chunk.seq ? start - chunk.seq : 0;
    out.chunks.push_back(Chunk{chunk.seq + offset, chunk.bytes.substr(offset)});
  }
  out.end = next_seq_;
  return out;
}

std::string OutputRing::persisted_output() const {
  std::string all;
  all.reserve(held_);
  for (const Chunk& chunk : chunks_) all += chunk.bytes;
  return util::base64_encode(all);
}

}  // namespace corvandel::daemon
