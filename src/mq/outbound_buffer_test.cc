#include "mq/outbound_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace mq {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

std::string Destinations(std::deque<OutboundBuffer::Message> ms) {
  std::string out;
  for (const auto& m : ms) out += m.destination;
  return out;
}

// Full by count or by bytes, the oldest go first; what is taken and put back keeps its place.
TEST(OutboundBuffer, DropsTheOldestWhenFullAndKeepsOrder) {
  OutboundBuffer byCount({3, 1 << 20}, "test");
  for (const char* d : {"a", "b", "c", "d", "e"}) byCount.Push(d, Bytes("x"));
  EXPECT_EQ(byCount.Dropped(), 2u);
  auto first = byCount.Take(2);
  EXPECT_EQ(Destinations(first), "cd");
  byCount.Push("f", Bytes("x"));
  byCount.Requeue(std::move(first));
  EXPECT_EQ(Destinations(byCount.Take(10)), "cdef");
  EXPECT_TRUE(byCount.Empty());

  OutboundBuffer byBytes({100, 10}, "test");  // each message costs 1 + 4 bytes
  for (const char* d : {"a", "b", "c"}) byBytes.Push(d, Bytes("1234"));
  EXPECT_EQ(Destinations(byBytes.Take(10)), "bc");
  byBytes.Push("z", Bytes(std::string(20, 'x')));  // larger than the whole buffer
  EXPECT_TRUE(byBytes.Empty());
  EXPECT_EQ(byBytes.Dropped(), 2u);
  EXPECT_EQ(byBytes.Bytes(), 0u);
}

}  // namespace
}  // namespace mq
