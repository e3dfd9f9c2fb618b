#include "mq/kafka/partitioner.h"

#include <gtest/gtest.h>

namespace brisklet::mq::kafka {
namespace {

TEST(PartitionerTest, Fnv1aReferenceValues) {
  EXPECT_EQ(Fnv1a32(""), 0x811c9dc5u);
  EXPECT_EQ(Fnv1a32("a"), 0xe40c292cu);
  EXPECT_EQ(Fnv1a32("foobar"), 0xbf9cf968u);
}

// The rules written out with plain 64-bit arithmetic.
int32_t ExpectedHash(uint32_t h, int32_t n) {
  int64_t s = static_cast<int32_t>(h);  // taken as signed
  int64_t r = s % n;                    // remainder keeps the sign of the dividend
  return static_cast<int32_t>(r < 0 ? -r : r);
}

TEST(PartitionerTest, HashTakesTheHashSigned) {
  // 0x811c9dc5 has the sign bit set: signed it is -2128831035.
  for (int32_t n : {1, 2, 3, 7, 10, 64}) {
    for (std::string key : {"", "a", "foobar", "p1/t1/d1", "logs", "p9/tbl/device-0042"}) {
      SCOPED_TRACE(key + " / " + std::to_string(n));
      EXPECT_EQ(HashPartition(key, n), ExpectedHash(Fnv1a32(key), n));
      EXPECT_EQ(ReferenceHashPartition(key, n), static_cast<int32_t>((Fnv1a32(key) & 0x7fffffffu) % n));
    }
  }
  // Where the two differ: the signed remainder is not the masked one.
  EXPECT_EQ(HashPartition("", 7), static_cast<int32_t>(2128831035 % 7));
  EXPECT_EQ(ReferenceHashPartition("", 7), static_cast<int32_t>((0x811c9dc5u & 0x7fffffffu) % 7));
}

TEST(PartitionerTest, Crc32IsIeee) {
  // CRC-32 (IEEE) of "123456789" is 0xCBF43926.
  EXPECT_EQ(Crc32Partition("123456789", 1000), static_cast<int32_t>(0xCBF43926u % 1000));
}

TEST(PartitionerTest, RoundRobinPerTopic) {
  Partitioner p(Balancer::RoundRobin);
  std::vector<int32_t> a, b;
  for (int i = 0; i < 6; ++i) a.push_back(p.Choose("t1", "same", 3));
  for (int i = 0; i < 2; ++i) b.push_back(p.Choose("t2", "same", 3));
  EXPECT_EQ(a, (std::vector<int32_t>{0, 1, 2, 0, 1, 2}));
  EXPECT_EQ(b, (std::vector<int32_t>{0, 1}));
}

}  // namespace
}  // namespace brisklet::mq::kafka
