/*
 * Keeps the latest output bytes in shared blocks and hands out views of them. A push copies its
 * piece into the last block, lengthens the last chunk or starts another, then drops the oldest
 * bytes beyond the capacity. The chunks are contiguous and their sizes add up to held_, from which
 * first_seq() is derived, so each change to the chunks must be matched there.
 */
#include "core/terminal/daemon/ring.h"

#include <algorithm>
#include <cstring>
#include <ostream>

#include "core/base/util/base64.h"

namespace corvandel::daemon {

namespace {

// The bytes start uninitialised, so a view may cover only what has been copied in.
std::shared_ptr<char[]> new_block(std::size_t size) { return std::make_shared_for_overwrite<char[]>(size); }

}  // namespace

// --- OutputBytes ------------------------------------------------------------------

OutputBytes::OutputBytes(std::string_view text) {
  if (text.empty()) return;
  std::shared_ptr<char[]> copy = new_block(text.size());
  std::memcpy(copy.get(), text.data(), text.size());
  // Taken before the move below, which leaves `copy` null.
  data_ = copy.get();
  size_ = text.size();
  owner_ = std::move(copy);
}

OutputBytes OutputBytes::from(std::size_t offset) const {
  if (offset >= size_) return {};
  return OutputBytes(owner_, data_ + offset, size_ - offset);
}

std::optional<OutputBytes> OutputBytes::joined(const OutputBytes& next) const {
  if (next.empty()) return *this;
  // Adjacent addresses are not enough: two separate blocks may happen to touch, and the joined
  // view would keep only one of them alive.
  if (!owner_ || owner_ != next.owner_ || data_ + size_ != next.data_) return std::nullopt;
  return OutputBytes(owner_, data_, size_ + next.size_);
}

std::ostream& operator<<(std::ostream& out, const OutputBytes& bytes) { return out << bytes.view(); }

// --- OutputRing ----------------------------------------------------------------------

OutputRing::OutputRing(std::uint64_t capacity) : capacity_(std::max<std::uint64_t>(capacity, 1)) {}

Result<OutputRing> OutputRing::restore(std::uint64_t capacity, std::uint64_t first_seq, std::uint64_t next_seq,
                                       std::string_view base64_output) {
  auto bytes = TRY(util::base64_decode(base64_output));
  // The order is tested first because the unsigned subtraction would wrap. Bounds 6 and 10 need
  // exactly 4 bytes.
  if (next_seq < first_seq || next_seq - first_seq != bytes.size()) return fail("stored replay range is invalid");
  OutputRing ring(capacity);
  // Numbering starts at the stored first byte, and the pushes carry it up to next_seq. With a
  // capacity below the stored size, they also evict the oldest bytes.
  ring.next_seq_ = first_seq;
  std::string_view all(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // In pieces of the largest block, so that the blocks stay within it.
  for (std::size_t at = 0; at < all.size(); at += kLargestBlock) ring.push(all.substr(at, kLargestBlock));
  return ring;
}

OutputRing::Pushed OutputRing::push(std::string_view bytes) {
  Pushed pushed{next_seq_, {}};
  // Counts the whole piece, kept or not. With capacity 4 and next number 10, a piece of 6 bytes
  // skips 2: its chunk starts at 12 and the next number is 16.
  next_seq_ += bytes.size();
  // Of a piece longer than the ring only its last `capacity_` bytes stay.
  std::size_t skip = bytes.size() > capacity_ ? bytes.size() - capacity_ : 0;
  std::string_view kept = bytes.substr(skip);
  if (kept.empty()) return pushed;

  // Decided before make_room, which may replace the block and reset its fill.
  bool continues_last = block_ && !chunks_.empty() && block_size_ - block_used_ >= kept.size();
  make_room(kept.size());
  char* at = block_.get() + block_used_;
  std::memcpy(at, kept.data(), kept.size());
  block_used_ += kept.size();
  OutputBytes view(block_, at, kept.size());
  std::uint64_t seq = pushed.seq + skip;
  if (continues_last) {
    // The last chunk ends where this piece begins, in the same block.
    Chunk& last = chunks_.back();
    last.bytes = OutputBytes(block_, last.bytes.data(), last.bytes.size() + kept.size());
  } else {
    chunks_.push_back(Chunk{seq, view});
  }
  held_ += kept.size();
  pushed.bytes = skip == 0 ? std::move(view) : OutputBytes(bytes);
  evict_front();
  return pushed;
}

void OutputRing::make_room(std::size_t size) {
  if (block_ && block_size_ - block_used_ >= size) return;
  std::size_t next = block_ ? std::min(block_size_ * 2, kLargestBlock) : kSmallestBlock;
  // Sizes run 4096, 8192 and so on up to 65536, held down by the capacity; a larger piece still
  // gets a block of its full size.
  next = std::min<std::uint64_t>(next, capacity_);
  block_size_ = std::max(next, size);
  block_ = new_block(block_size_);
  block_used_ = 0;
}

void OutputRing::evict_front() {
  while (held_ > capacity_ && !chunks_.empty()) {
    Chunk& oldest = chunks_.front();
    std::uint64_t excess = held_ - capacity_;
    // With capacity 10, 13 bytes held and an oldest chunk of 5 at 20, the excess of 3 leaves 2
    // bytes at 23. An excess equal to the chunk removes it, so no empty chunk remains.
    if (excess < oldest.bytes.size()) {
      // A narrower view; the block goes once nothing of it is held.
      oldest = Chunk{oldest.seq + excess, oldest.bytes.from(excess)};
      held_ -= excess;
    } else {
      held_ -= oldest.bytes.size();
      chunks_.pop_front();
    }
  }
}

Replay OutputRing::replay(std::uint64_t from) const {
  std::uint64_t first = first_seq();
  // A start beyond the newest byte is pulled back to next_seq_, giving no chunks and no gap.
  std::uint64_t start = std::clamp(from, first, next_seq_);
  Replay out;
  if (from < first) out.gap = SeqGap{from, first};
  for (const Chunk& chunk : chunks_) {
    if (chunk.end() <= start) continue;
    std::uint64_t offset = start > chunk.seq ? start - chunk.seq : 0;
    out.chunks.push_back(Chunk{chunk.seq + offset, chunk.bytes.from(offset)});
  }
  out.end = next_seq_;
  return out;
}

std::string OutputRing::persisted_output() const {
  std::string all;
  all.reserve(held_);
  // Plain concatenation works because the chunks have no holes; the length equals next_seq_ minus
  // first_seq(), as restore demands.
  for (const Chunk& chunk : chunks_) all += chunk.bytes.view();
  return util::base64_encode(all);
}

}  // namespace corvandel::daemon
