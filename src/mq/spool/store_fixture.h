// What the store's tests share: a folder of their own, and records to write and check.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "mq/spool/store.h"

namespace brisklet::mq::spool {

// Every record is a pure function of its number: Put writes the device, payload and time that
// belong to i, and Drain recovers i from the payload and checks the rest against it. Tests can
// therefore compare plain lists of numbers. The record helpers are static, so free functions in a
// test can call them without a fixture object.
class SpoolTest : public ::testing::Test {
public:
  void SetUp() override {
    char tmpl[] = "/tmp/brisklet-spool-XXXXXX";
    // mkdtemp overwrites the X's in place, so tmpl has to be a writable array and not a pointer to
    // a literal.
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Only the name is set. The folder is left for the store to make when it opens.
    dir_ = root_ + "/spool";
  }
  void TearDown() override {
    std::error_code ec;
    // A test may end with a folder its owner cannot write in, and remove_all could not empty that.
    // The error_code overloads keep a missing dir_ from throwing.
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all, ec);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(root_, ec);
  }

  Options Small() const {
    Options o;
    o.folder = dir_;
    // The bound of 64 MiB is 4096 of these 16 KiB segments, so a few hundred records can fill a
    // segment while the bound stays out of the way unless a test lowers it.
    o.segmentBytes = 16 << 10;
    o.maxBytes = 64 << 20;
    o.batchBytes = 1 << 10;
    o.retryEvery = std::chrono::milliseconds(0);
    return o;
  }
  static std::unique_ptr<Store> MustOpen(const Options& o) {
    auto s = Store::Open(o);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    // ASSERT macros need a function returning void, so a failed open is recorded with EXPECT and
    // the caller gets null.
    return s.ok() ? std::move(s.value()) : nullptr;
  }
  // Record 57 is "reading-57" followed by seven x's, so lengths vary from one record to the next.
  static std::string Payload(uint64_t i) { return "reading-" + std::to_string(i) + std::string(i % 50, 'x'); }
  static std::string Device(uint64_t i) { return "dev" + std::to_string(i % 7); }
  static common::Error Put(Store& s, uint64_t i) {
    std::string dev = Device(i), payload = Payload(i);
    std::vector<std::string_view> segs{"data", "p1", "t1", dev};
    return s.Append(segs, {reinterpret_cast<const uint8_t*>(payload.data()), payload.size()}, int64_t(1000 + i));
  }
  // Everything readable now, acknowledged as it goes when `ack`; the numbers of the payloads read.
  static std::vector<uint64_t> Drain(Store& s, bool ack = true) {
    std::vector<uint64_t> got;
    Batch b;
    for (;;) {
      EXPECT_TRUE(s.Read(100, b).ok());
      if (b.empty()) break;
      for (const Record& r : b.records()) {
        std::string p(r.payload);
        // Skips the eight characters of "reading-"; stoull then stops at the first x, so
        // "57xxxxxxx" gives 57.
        uint64_t i = std::stoull(p.substr(8));
        EXPECT_EQ(p, Payload(i));
        EXPECT_EQ(r.segments.size(), 4u);
        if (r.segments.size() == 4) {
          EXPECT_EQ(r.segments[3], Device(i));
        }
        got.push_back(i);
      }
      if (ack) {
        auto e = s.Acknowledge(b.back().next);
        EXPECT_TRUE(e.ok()) << e.Text();
      }
    }
    return got;
  }
  std::vector<std::string> Segments() const {
    std::vector<std::string> names;
    for (auto& e : std::filesystem::directory_iterator(dir_)) {
      if (e.path().extension() == ".seg") names.push_back(e.path().string());
    }
    // A directory iterator promises no order.
    std::sort(names.begin(), names.end());
    return names;
  }
  static bool AnyContains(const std::vector<std::string>& texts, const std::string& part) {
    for (auto& t : texts) {
      if (t.find(part) != std::string::npos) return true;
    }
    return false;
  }

  std::string root_;
  std::string dir_;
};

// Half open: Range(5, 8) is 5, 6, 7, and equal ends give an empty list.
inline std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

}  // namespace brisklet::mq::spool
