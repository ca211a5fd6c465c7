// Internal to the daemon module. The recent output of one terminal
// session: a bounded, byte-exact store in which every output byte has a
// sequence number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/terminal/daemon/descriptions.h"

namespace corvandel::daemon {

// Output bytes shared, without copies, by the ring, its replays, the
// record being written and the subscribers. Bytes once in a block never
// change: the ring only appends behind every view it handed out, so a view
// may be read on any thread while the ring goes on.
class OutputBytes {
 public:
  OutputBytes() = default;
  // A copy of its own.
  OutputBytes(std::string_view text);  // NOLINT(google-explicit-constructor): a value like a string
  OutputBytes(const std::string& text) : OutputBytes(std::string_view(text)) {}
  OutputBytes(const char* text) : OutputBytes(std::string_view(text)) {}
  // A view of `size` bytes at `data`, inside the block `owner` keeps alive.
  OutputBytes(std::shared_ptr<const char[]> owner, const char* data, std::size_t size)
      : owner_(std::move(owner)), data_(data), size_(size) {}

  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::string_view view() const { return {data_, size_}; }
  operator std::string_view() const { return view(); }  // NOLINT(google-explicit-constructor)
  // The bytes from `offset` on (none past the end), sharing the block.
  OutputBytes from(std::size_t offset) const;
  // One view of these bytes and `next`, when `next` continues them in the
  // same block; none otherwise.
  std::optional<OutputBytes> joined(const OutputBytes& next) const;

  bool operator==(std::string_view other) const { return view() == other; }

 private:
  std::shared_ptr<const char[]> owner_;
  const char* data_ = nullptr;
  std::size_t size_ = 0;
};

std::ostream& operator<<(std::ostream& out, const OutputBytes& bytes);

// Bytes starting at sequence number `seq`; never empty inside a ring.
struct Chunk {
  std::uint64_t seq = 0;
  OutputBytes bytes;

  std::uint64_t end() const { return seq + bytes.size(); }
  bool operator==(const Chunk&) const = default;
};

struct Replay {
  std::optional<SeqGap> gap;
  std::vector<Chunk> chunks;  // views, oldest first, the first cut at the start
  std::uint64_t end = 0;      // where live output continues
};

// Not synchronised: its owner holds a lock around every call, so that a
// replay and the bounds reported with it agree. The bytes live in blocks
// that pieces are appended to; a block goes once all of it has left the
// ring and no view of it remains. What the ring holds costs its capacity
// and at most two blocks besides, however small the pieces.
class OutputRing {
 public:
  // Blocks grow from the smallest to the largest size as output keeps
  // coming, so that a quiet session holds little.
  static constexpr std::size_t kSmallestBlock = 4096;
  static constexpr std::size_t kLargestBlock = 65536;

  // A capacity of 0 is taken as 1.
  explicit OutputRing(std::uint64_t capacity);

  // Rebuilds a stored session's ring from its bounds and its persisted
  // output; "stored replay range is invalid" when they disagree.
  [[nodiscard]] static Result<OutputRing> restore(std::uint64_t capacity, std::uint64_t first_seq,
                                                  std::uint64_t next_seq, std::string_view base64_output);

  // One piece appended: the number of its first byte, whether or not all
  // of it is kept, and the piece itself: a view of the ring's copy, or a
  // copy of its own when the ring kept only its tail.
  struct Pushed {
    std::uint64_t seq = 0;
    OutputBytes bytes;
  };
  Pushed push(std::string_view bytes);
  // The held output from `from` on. Never changes the ring.
  Replay replay(std::uint64_t from) const;

  std::uint64_t first_seq() const { return next_seq_ - held_; }
  std::uint64_t next_seq() const { return next_seq_; }
  std::uint64_t held() const { return held_; }
  std::uint64_t capacity() const { return capacity_; }
  // The held output, oldest first, one chunk per block.
  const std::deque<Chunk>& chunks() const { return chunks_; }

  // Every byte held, from first_seq() to next_seq(), as standard base64:
  // what a session's record keeps.
  std::string persisted_output() const;

 private:
  // Room for `size` more bytes at the end of the last block.
  void make_room(std::size_t size);
  void evict_front();

  std::deque<Chunk> chunks_;
  std::shared_ptr<char[]> block_;  // the last block, where pieces go
  std::size_t block_size_ = 0;
  std::size_t block_used_ = 0;
  std::uint64_t capacity_;
  std::uint64_t held_ = 0;
  std::uint64_t next_seq_ = 0;
};

}  // namespace corvandel::daemon
