// Internal to the daemon module. The recent output of one terminal
// session: a bounded, byte-exact store in which every output byte has a
// sequence number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/util/error.h"
#include "core/terminal/daemon/descriptions.h"

namespace corvandel::daemon {

// Bytes starting at sequence number `seq`; never empty inside a ring.
struct Chunk {
  std::uint64_t seq = 0;
  std::string bytes;

  std::uint64_t end() const { return seq + bytes.size(); }
  bool operator==(const Chunk&) const = default;
};

struct Replay {
  std::optional<SeqGap> gap;
  std::vector<Chunk> chunks;  // copies, oldest first, the first cut at the start
  std::uint64_t end = 0;      // where live output continues
};

// Not synchronised: its owner holds a lock around every call, so that a
// replay and the bounds reported with it agree.
class OutputRing {
 public:
  // The pieces a restored output is pushed in, like the terminal's reads.
  static constexpr std::size_t kRestorePiece = 8192;

  // A capacity of 0 is taken as 1.
  explicit OutputRing(std::uint64_t capacity);

  // Rebuilds a stored session's ring from its bounds and its persisted
  // output; "stored replay range is invalid" when they disagree.
  [[nodiscard]] static Result<OutputRing> restore(std::uint64_t capacity, std::uint64_t first_seq,
                                                  std::uint64_t next_seq, std::string_view base64_output);

  // Appends one piece of output and returns the number of its first byte,
  // whether or not all of it is kept.
  std::uint64_t push(std::string_view bytes);
  // The held output from `from` on. Never changes the ring.
  Replay replay(std::uint64_t from) const;

  std::uint64_t first_seq() const { return next_seq_ - held_; }
  std::uint64_t next_seq() const { return next_seq_; }
  std::uint64_t held() const { return held_; }
  std::uint64_t capacity() const { return capacity_; }
  const std::deque<Chunk>& chunks() const { return chunks_; }

  // Every byte held, from first_seq() to next_seq(), as standard base64:
  // what a session's record keeps.
  std::string persisted_output() const;

 private:
  void evict_front();

  std::deque<Chunk> chunks_;
  std::uint64_t capacity_;
  std::uint64_t held_ = 0;
  std::uint64_t next_seq_ = 0;
};

}  // namespace corvandel::daemon
