/*
 * Checks an output ring that numbers a byte stream by position and holds only its newest bytes,
 * together with the JSON form of a gap in those numbers. Most tests push text computed from its
 * stream position, then compare a replay with the same text computed again, so lost, repeated or
 * reordered bytes show up as a mismatch. A separate walk over the ring's chunks checks its
 * bookkeeping. The restore tests feed in base64 output with its range and expect numbering to
 * carry on from there.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/base/util/base64.h"
#include "core/base/util/json.h"
#include "core/terminal/daemon/ring.h"

namespace corvandel::daemon {
namespace {

// n bytes whose values follow their position, so a misplaced byte shows.
std::string bytes_from(std::uint64_t first, std::size_t n) {
  // The letters repeat every 26 positions: bytes_from(24, 4) gives "yzab". Passing the running
  // total as first makes separate pieces join into one continuous pattern.
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + (first + i) % 26));
  return out;
}

// The ring's invariants: chunks contiguous, non-empty, ending at next_seq,
// and held bytes within capacity.
void expect_consistent(const OutputRing& ring) {
  // Each chunk must start where the one before it ended, beginning at first_seq. In an empty ring
  // the loop does nothing, so first_seq must equal next_seq.
  std::uint64_t at = ring.first_seq();
  std::uint64_t held = 0;
  for (const Chunk& chunk : ring.chunks()) {
    EXPECT_FALSE(chunk.bytes.empty());
    EXPECT_LE(chunk.bytes.size(), std::max<std::uint64_t>(ring.capacity(), OutputRing::kLargestBlock));
    EXPECT_EQ(chunk.seq, at);
    at = chunk.end();
    held += chunk.bytes.size();
  }
  EXPECT_EQ(at, ring.next_seq());
  EXPECT_EQ(held, ring.held());
  EXPECT_LE(ring.held(), ring.capacity());
}

// Sequence numbers are ignored here, so callers that care about position check them separately.
std::string joined(const std::vector<Chunk>& chunks) {
  std::string out;
  for (const auto& chunk : chunks) out += chunk.bytes;
  return out;
}

TEST(OutputRingTest, ANewRingIsEmpty) {
  OutputRing ring(10);
  EXPECT_EQ(ring.first_seq(), 0u);
  EXPECT_EQ(ring.next_seq(), 0u);
  Replay replay = ring.replay(0);
  EXPECT_FALSE(replay.gap);
  EXPECT_TRUE(replay.chunks.empty());
  EXPECT_EQ(replay.end, 0u);
  EXPECT_EQ(OutputRing(0).capacity(), 1u) << "a capacity of 0 is taken as 1";
}

TEST(OutputRingTest, PushKeepsExactlyTheLastCapacityBytes) {
  // With a capacity of 10, first is whatever exceeds 10 in the total: 4+4+4 is 12, so bytes 0 and
  // 1 go and the oldest piece is cut in its middle; 6+25 is 31, so the ring starts at 21, inside
  // the second piece.
  struct Case {
    std::string name;
    std::vector<std::size_t> pieces;
    std::vector<std::uint64_t> starts;
    std::uint64_t first;  // what the ring holds: first..produced
  } cases[] = {
      {"three pieces of 4 cut the oldest", {4, 4, 4}, {0, 4, 8}, 2},
      {"a piece longer than the ring keeps its tail", {6, 25}, {0, 6}, 21},
      {"a piece of exactly the capacity replaces everything", {3, 10}, {0, 3}, 3},
      {"an empty piece changes nothing", {5, 0}, {0, 5}, 0},
      {"pieces that fit are all kept", {1, 2, 3}, {0, 1, 3}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OutputRing ring(10);
    std::uint64_t produced = 0;
    std::vector<std::uint64_t> starts;
    for (std::size_t n : c.pieces) {
      std::string piece = bytes_from(produced, n);
      OutputRing::Pushed pushed = ring.push(piece);
      starts.push_back(pushed.seq);
      // This holds even for the 25-byte piece, of which the ring itself keeps only 10 bytes.
      EXPECT_EQ(pushed.bytes, piece) << "the subscribers get the whole piece";
      produced += n;
    }
    EXPECT_EQ(starts, c.starts);
    EXPECT_EQ(ring.next_seq(), produced);
    EXPECT_EQ(ring.first_seq(), c.first);
    EXPECT_EQ(joined(ring.replay(0).chunks), bytes_from(c.first, produced - c.first));
    expect_consistent(ring);
  }
}

// Views handed out (a replay, the record being written, a subscriber's
// event) read the same bytes however far the ring has moved on since.
TEST(OutputRingTest, ViewsOutliveWhatTheRingLetsGo) {
  OutputRing ring(100);
  OutputRing::Pushed first = ring.push(bytes_from(0, 60));
  Replay early = ring.replay(0);
  std::uint64_t produced = 60;
  // produced advances after the push, so it is still the piece's own start in the body. The 1850
  // bytes pushed here displace the first 60 many times over.
  for (int i = 0; i < 50; ++i, produced += 37) ring.push(bytes_from(produced, 37));
  EXPECT_EQ(first.bytes, bytes_from(0, 60));
  EXPECT_EQ(joined(early.chunks), bytes_from(0, 60));
  EXPECT_EQ(joined(ring.replay(0).chunks), bytes_from(produced - 100, 100));
}

// Keystroke echoes come a byte at a time: what the ring holds stays close
// to its capacity, not a record per piece.
TEST(OutputRingTest, TinyPiecesShareBlocks) {
  constexpr std::uint64_t kCapacity = 64 * 1024;
  OutputRing ring(kCapacity);
  std::uint64_t produced = 0;
  for (int i = 0; i < 300'000; ++i, ++produced) ring.push(bytes_from(produced, 1));
  expect_consistent(ring);
  // The bound depends on capacity and block size, not on the number of pushes.
  EXPECT_LE(ring.chunks().size(), kCapacity / OutputRing::kSmallestBlock + 2);
  EXPECT_EQ(joined(ring.replay(0).chunks), bytes_from(produced - kCapacity, kCapacity));
}

TEST(OutputRingTest, PiecesJoinOnlyWhereTheNextContinuesTheSameBlock) {
  OutputRing ring(1 << 20);
  OutputBytes first = ring.push("abc").bytes;
  OutputBytes second = ring.push("de").bytes;
  OutputBytes own_copy("fg");
  // The fallback text turns a refused join into a readable mismatch instead of a read of an empty
  // optional.
  EXPECT_EQ(first.joined(second).value_or("<none>"), "abcde");
  EXPECT_EQ(first.joined(OutputBytes()).value_or("<none>"), "abc");
  EXPECT_FALSE(second.joined(first)) << "not in order";
  EXPECT_FALSE(first.from(1).joined(first.from(2))) << "overlapping";
  EXPECT_FALSE(second.joined(own_copy)) << "another block";
  EXPECT_FALSE(first.joined(ring.push(std::string(OutputRing::kLargestBlock, 'z')).bytes)) << "a new block";
}

TEST(OutputRingTest, ManySmallAndLargePushesKeepTheInvariants) {
  OutputRing ring(1000);
  std::uint64_t produced = 0;
  for (std::size_t i = 0; i < 500; ++i) {
    // Sizes vary below 700, and every fiftieth push adds 1500 so that it exceeds the whole ring: i
    // = 0 gives 1500, i = 1 gives 37, i = 50 gives 450 + 1500 = 1950.
    std::size_t n = (i * 37) % 700 + (i % 50 == 0 ? 1500 : 0);
    ring.push(bytes_from(produced, n));
    produced += n;
    expect_consistent(ring);
  }
  EXPECT_EQ(ring.held(), 1000u);
  EXPECT_EQ(joined(ring.replay(0).chunks), bytes_from(produced - 1000, 1000));
}

TEST(OutputRingTest, ReplayFromEveryKindOfStart) {
  OutputRing ring(10);
  ring.push(bytes_from(0, 4));
  ring.push(bytes_from(4, 4));
  ring.push(bytes_from(8, 4));  // holds 2..12
  // The starts cover a position already dropped (0), the oldest byte held (2), the middle of a
  // piece (5), the start of one (8), the last byte (11), the end (12) and far past it (500). The
  // last two give an empty replay without a gap.
  struct Case {
    std::uint64_t from;
    std::optional<SeqGap> gap;
    std::uint64_t start;  // the replay's first byte
  } cases[] = {
      {0, SeqGap{0, 2}, 2}, {2, std::nullopt, 2},  {5, std::nullopt, 5},     {8, std::nullopt, 8},
      {11, std::nullopt, 11}, {12, std::nullopt, 12}, {500, std::nullopt, 12},
  };
  for (const auto& c : cases) {
    Replay replay = ring.replay(c.from);
    EXPECT_EQ(replay.gap, c.gap) << "from " << c.from;
    EXPECT_EQ(joined(replay.chunks), bytes_from(c.start, 12 - c.start)) << "from " << c.from;
    if (!replay.chunks.empty()) {
      EXPECT_EQ(replay.chunks.front().seq, c.start) << "from " << c.from;
    }
    for (const auto& chunk : replay.chunks) EXPECT_FALSE(chunk.bytes.empty()) << "from " << c.from;
    EXPECT_EQ(replay.end, 12u);
  }
  expect_consistent(ring);
}

TEST(OutputRingTest, RestoreContinuesTheStoredStream) {
  // The range 10..15 must span exactly the five decoded bytes.
  auto ring = OutputRing::restore(100, 10, 15, util::base64_encode("hello"));
  ASSERT_TRUE(ring) << ring.error().full_message();
  EXPECT_EQ(ring->first_seq(), 10u);
  EXPECT_EQ(ring->next_seq(), 15u);
  EXPECT_EQ(ring->push("!").seq, 15u);
  EXPECT_EQ(joined(ring->replay(0).chunks), "hello!");
  EXPECT_EQ(ring->replay(0).gap, (SeqGap{0, 10}));

  // Equal bounds with no output are a valid record: the numbering survives although no bytes do.
  auto empty = OutputRing::restore(100, 100, 100, "");
  ASSERT_TRUE(empty);
  Replay replay = empty->replay(40);
  EXPECT_EQ(replay.gap, (SeqGap{40, 100}));
  EXPECT_TRUE(replay.chunks.empty());
  EXPECT_EQ(replay.end, 100u);
}

TEST(OutputRingTest, RestoreRefusesABadRecord) {
  // The first three ranges span 6, 4 and a negative number of bytes against five stored. An empty
  // error means that only the refusal is checked, not its wording.
  struct Case {
    std::uint64_t first, next;
    std::string output;
    std::string error;
  } cases[] = {
      {10, 16, util::base64_encode("hello"), "stored replay range is invalid"},
      {10, 14, util::base64_encode("hello"), "stored replay range is invalid"},
      {15, 10, util::base64_encode("hello"), "stored replay range is invalid"},
      {0, 5, "aGVsbG8", ""},   // unpadded
      {0, 5, "aGVsbG9=", ""},  // non-zero trailing bits
  };
  for (const auto& c : cases) {
    auto ring = OutputRing::restore(100, c.first, c.next, c.output);
    ASSERT_FALSE(ring) << c.output;
    if (!c.error.empty()) {
      EXPECT_EQ(ring.error().full_message(), c.error);
    }
  }
}

TEST(OutputRingTest, RestoreOfLongOutputKeepsItsTailInBoundedBlocks) {
  std::string stored = bytes_from(0, 200'000);
  auto whole = OutputRing::restore(1'000'000, 7, 200'007, util::base64_encode(stored));
  ASSERT_TRUE(whole);
  EXPECT_EQ(joined(whole->replay(0).chunks), stored);
  for (const auto& chunk : whole->chunks()) EXPECT_LE(chunk.bytes.size(), OutputRing::kLargestBlock);
  expect_consistent(*whole);

  auto small = OutputRing::restore(10'000, 7, 200'007, util::base64_encode(stored));
  ASSERT_TRUE(small);
  EXPECT_EQ(small->first_seq(), 200'007u - 10'000);
  EXPECT_EQ(small->next_seq(), 200'007u);
  // The stored text starts at sequence 7, so first_seq 190,007 is offset 190,000 in it.
  EXPECT_EQ(joined(small->replay(0).chunks), stored.substr(190'000));
  expect_consistent(*small);
}

TEST(OutputRingTest, PersistedOutputRestoresTheSameRing) {
  OutputRing ring(10);
  // The explicit length keeps the leading NUL from ending the string. After nine more bytes the
  // ring holds 2..12, so its persisted output begins with the 0xff byte, which is not valid UTF-8
  // text.
  ring.push(std::string("\0\x01\xff", 3));
  ring.push(bytes_from(3, 9));
  auto restored = OutputRing::restore(10, ring.first_seq(), ring.next_seq(), ring.persisted_output());
  ASSERT_TRUE(restored);
  EXPECT_EQ(restored->first_seq(), ring.first_seq());
  EXPECT_EQ(joined(restored->replay(0).chunks), joined(ring.replay(0).chunks));
  EXPECT_EQ(OutputRing(5).persisted_output(), "");
}

TEST(SeqGapTest, JsonForm) {
  nlohmann::ordered_json written;
  to_json(written, std::optional<SeqGap>(SeqGap{3, 9}));
  EXPECT_EQ(util::to_compact(written), "{\"from\":3,\"to\":9}");
  // Writing into the same variable shows that the earlier object is replaced.
  to_json(written, std::optional<SeqGap>());
  EXPECT_EQ(util::to_compact(written), "null");

  // The parse result is dereferenced unchecked, so every text passed here must be well-formed
  // JSON; the refusals below then come from read_seq_gap.
  auto read = [](std::string_view text) { return read_seq_gap(*util::parse_strict(text)); };
  // Key order and unknown keys do not matter, and the largest 64-bit value must survive exactly,
  // which a double could not hold.
  auto gap = read("{\"to\":18446744073709551615,\"extra\":[],\"from\":0}");
  ASSERT_TRUE(gap) << gap.error().full_message();
  EXPECT_EQ(*gap, (SeqGap{0, 18446744073709551615u}));
  for (std::string_view bad : {"{\"from\":1}", "{\"from\":-1,\"to\":2}", "{\"from\":1.0,\"to\":2}", "[1,2]", "null"}) {
    EXPECT_FALSE(read(bad)) << bad;
  }
}

}  // namespace
}  // namespace corvandel::daemon
