#include "mq/outbound_buffer.h"

#include <gtest/gtest.h>

#include <string>

namespace mq {
namespace {

std::span<const uint8_t> Bytes(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Drains up to `max`, taking while `take` says so; the destinations it took, with each payload's size.
std::string Drain(OutboundBuffer& b, size_t max = 100, size_t take = 100) {
  std::string out;
  b.Drain(max, [&](std::string_view destination, std::span<const uint8_t> payload) {
    if (take == 0) return false;
    --take;
    out += std::string(destination) + std::to_string(payload.size());
    return true;
  });
  return out;
}

// Full by count or by bytes, the oldest go first; what is not taken keeps its place.
TEST(OutboundBuffer, DropsTheOldestWhenFullAndKeepsOrder) {
  OutboundBuffer byCount({3, 1 << 20}, "test");
  for (const char* d : {"a", "b", "c", "d", "e"}) byCount.Push(d, Bytes("x"));
  EXPECT_EQ(byCount.Dropped(), 2u);
  EXPECT_EQ(Drain(byCount, 100, 1), "c1");
  EXPECT_EQ(Drain(byCount, 1), "d1");
  byCount.Push("f", Bytes("xy"));
  EXPECT_EQ(byCount.Size(), 2u);
  EXPECT_EQ(Drain(byCount), "e1f2");
  EXPECT_TRUE(byCount.Empty());

  // Taken and put back: in front, in order, whatever came meanwhile.
  for (const char* d : {"g", "h", "i"}) byCount.Push(d, Bytes("x"));
  std::deque<OutboundBuffer::Message> taken = byCount.Take(2);
  ASSERT_EQ(taken.size(), 2u);
  EXPECT_EQ(taken[0].destination + taken[1].destination + taken[1].payload, "ghx");
  byCount.Push("j", Bytes("xy"));
  byCount.Requeue(std::move(taken));
  EXPECT_EQ(byCount.Size(), 4u);
  EXPECT_EQ(Drain(byCount, 100, 1), "g1");
  EXPECT_EQ(byCount.Take(10).size(), 3u);
  EXPECT_TRUE(byCount.Empty());

  OutboundBuffer byBytes({100, 10}, "test");  // each message costs 1 + 4 bytes
  for (const char* d : {"a", "b", "c"}) byBytes.Push(d, Bytes("1234"));
  EXPECT_EQ(Drain(byBytes), "b4c4");
  byBytes.Push("z", Bytes(std::string(20, 'x')));  // larger than the whole buffer
  EXPECT_TRUE(byBytes.Empty());
  EXPECT_EQ(byBytes.Dropped(), 2u);
  EXPECT_EQ(byBytes.Bytes(), 0u);
}

// Many blocks' worth, messages larger than a block among them: every byte comes back in order.
TEST(OutboundBuffer, LargeBacklogsKeepEveryByte) {
  OutboundBuffer b({1000, 1 << 20}, "test");
  auto payload = [](size_t i) {
    std::string p(i % 97 == 0 ? OutboundBuffer::kBlockBytes + i : i % 300, '\0');
    for (size_t k = 0; k < p.size(); ++k) p[k] = static_cast<char>(i + k);
    return p;
  };
  for (size_t i = 0; i < 1500; ++i) b.Push("t/" + std::to_string(i), Bytes(payload(i)));
  EXPECT_EQ(b.Size(), 1000u);
  EXPECT_EQ(b.Dropped(), 500u);

  size_t next = 500, bad = 0;
  while (!b.Empty()) {
    b.Drain(64, [&](std::string_view destination, std::span<const uint8_t> p) {
      std::string want = payload(next);
      bad += destination != "t/" + std::to_string(next) || std::string(p.begin(), p.end()) != want;
      ++next;
      return true;
    });
  }
  EXPECT_EQ(bad, 0u);
  EXPECT_EQ(next, 1500u);
  EXPECT_EQ(b.Bytes(), 0u);
}

// The taker may publish, and so push, while it is handed messages: a full buffer then drops the
// oldest, which may be one being handed over; it is not removed twice.
TEST(OutboundBuffer, APushWhileDrainingDropsNothingTwice) {
  OutboundBuffer b({4, 1 << 20}, "test");
  for (const char* d : {"a", "b", "c", "d"}) b.Push(d, Bytes("x"));
  std::string handed;
  b.Drain(2, [&](std::string_view destination, std::span<const uint8_t>) {
    if (handed.empty()) b.Push("e", Bytes("x"));
    handed += destination;
    return true;
  });
  EXPECT_EQ(handed, "ab");
  EXPECT_EQ(b.Dropped(), 1u);
  EXPECT_EQ(Drain(b), "c1d1e1");
}

}  // namespace
}  // namespace mq
