#include "mq/outbound_buffer.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace brisklet::mq {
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
  EXPECT_TRUE(byCount.HasRoom());
  for (const char* d : {"a", "b", "c", "d", "e"}) byCount.Push(d, Bytes("x"));
  EXPECT_EQ(byCount.Dropped(), 2u);
  EXPECT_FALSE(byCount.HasRoom());
  EXPECT_EQ(Drain(byCount, 100, 1), "c1");
  EXPECT_EQ(Drain(byCount, 1), "d1");
  EXPECT_TRUE(byCount.HasRoom());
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
  EXPECT_FALSE(byBytes.HasRoom()) << "the last push dropped for room";
  EXPECT_EQ(Drain(byBytes), "b4c4");
  EXPECT_TRUE(byBytes.HasRoom());
  byBytes.Push("z", Bytes(std::string(20, 'x')));  // larger than the whole buffer
  EXPECT_TRUE(byBytes.Empty());
  EXPECT_EQ(byBytes.Dropped(), 2u);
  EXPECT_EQ(byBytes.Bytes(), 0u);

  OutboundBuffer none({0, 1 << 20}, "test");  // turned off: nothing can wait
  EXPECT_FALSE(none.HasRoom());
}

// Many blocks' worth, messages larger than a block among them, payloads that compress well (point
// messages, drained) and ones that do not (taken): every byte comes back in order, and the point
// messages take a fraction of their size while they wait.
TEST(OutboundBuffer, LargeBacklogsKeepEveryByte) {
  std::mt19937 random(7);
  for (bool text : {true, false}) {
    auto payload = [&](size_t i) {
      std::string p;
      if (text) {
        p = "{\"id\":\"meter-" + std::to_string(i % 40) + "\",\"fields\":{\"temp\":" + std::to_string(i % 400 / 10.0) +
            ",\"raw\":\"aa0000002a00fb01f4\"},\"time\":" + std::to_string(1797457337324 + i) + "}";
        if (i % 97 == 0) p.append(OutboundBuffer::kBlockBytes, 'x');
      } else {
        p.resize(i % 97 == 0 ? OutboundBuffer::kBlockBytes + i : i % 300);
        for (char& c : p) c = static_cast<char>(random());
      }
      return p;
    };
    OutboundBuffer b({100000, 64 << 20}, "test");
    std::vector<std::string> pushed;
    for (size_t i = 0; i < 20000; ++i) {
      pushed.push_back(payload(i));
      b.Push("t/" + std::to_string(i), Bytes(pushed.back()));
    }
    if (text) {
      EXPECT_LT(b.MemoryBytes(), b.Bytes() / 3) << b.MemoryBytes() << " of " << b.Bytes();
    }
    size_t next = 0, bad = 0;
    auto check = [&](std::string_view destination, std::string_view p) {
      bad += destination != "t/" + std::to_string(next) || p != pushed[next];
      ++next;
      return true;
    };
    while (!b.Empty()) {
      if (text) {  // emptied in place
        b.Drain(64, [&](std::string_view destination, std::span<const uint8_t> p) {
          return check(destination, std::string_view(reinterpret_cast<const char*>(p.data()), p.size()));
        });
      } else {  // taken out
        for (const OutboundBuffer::Message& m : b.Take(64)) check(m.destination, m.payload);
      }
    }
    EXPECT_EQ(bad, 0u) << (text ? "text" : "random");
    EXPECT_EQ(next, pushed.size());
    EXPECT_EQ(b.Bytes(), 0u);
    EXPECT_LE(b.MemoryBytes(), OutboundBuffer::kBlockBytes);
  }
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
}  // namespace brisklet::mq
