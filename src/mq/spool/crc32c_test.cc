/*
 * Checks Crc32c against published check values and against itself when the input is fed in pieces.
 */
#include "mq/spool/crc32c.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisklet::mq::spool {
namespace {

// Builds n bytes where byte i is f(i) cut to its low eight bits.
std::vector<uint8_t> Bytes(size_t n, int (*f)(size_t)) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t(f(i));
  return v;
}

TEST(Crc32cTest, KnownValues) {
  EXPECT_EQ(Crc32c("123456789", 9), 0xE3069283u);
  EXPECT_EQ(Crc32c("", 0), 0u);
  // The iSCSI vectors: 32 zeros, 32 x 0xFF, 0..31.
  EXPECT_EQ(Crc32c(Bytes(32, [](size_t) { return 0; })), 0x8A9136AAu);
  EXPECT_EQ(Crc32c(Bytes(32, [](size_t) { return 0xFF; })), 0x62A8AB43u);
  EXPECT_EQ(Crc32c(Bytes(32, [](size_t i) { return int(i); })), 0x46DD794Eu);
}

TEST(Crc32cTest, InPiecesAsWhole) {
  std::string text = "the quick brown fox jumps over the lazy dog, and then some more bytes";
  uint32_t whole = Crc32c(text.data(), text.size());
  // Both ends are included, so an empty first piece and an empty second piece are tried too;
  // neither may change the running checksum.
  for (size_t cut = 0; cut <= text.size(); ++cut) {
    EXPECT_EQ(Crc32c(text.data() + cut, text.size() - cut, Crc32c(text.data(), cut)), whole) << cut;
  }
}

}  // namespace
}  // namespace brisklet::mq::spool
