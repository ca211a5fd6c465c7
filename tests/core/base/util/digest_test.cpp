// SHA-256 of whole texts and of content fed piece by piece.
#include <gtest/gtest.h>

#include "core/base/util/digest.h"

namespace corvandel::util {
namespace {

TEST(Sha256, KnownDigestsWholeAndInPieces) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // The length is no multiple of SHA-256's 64-byte block: 102403 is 1600 blocks and 3 bytes, so
  // finishing has to handle a partial block.
  const std::string text(100 * 1024 + 3, 'q');
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{64 * 1024}, text.size()}) {
    Sha256Stream stream = *Sha256Stream::start();
    // substr cuts the last piece to what is left: 64 KiB pieces give 65536 and then 36867 bytes.
    for (std::size_t at = 0; at < text.size(); at += piece) stream.update(std::string_view(text).substr(at, piece));
    EXPECT_EQ(*stream.finish_hex(), sha256_hex(text)) << piece;
  }
  Sha256Stream empty = *Sha256Stream::start();
  EXPECT_EQ(*empty.finish_hex(), sha256_hex(""));
}

}  // namespace
}  // namespace corvandel::util
