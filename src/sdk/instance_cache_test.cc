#include "sdk/instance_cache.h"

#include <gtest/gtest.h>

#include <string>

namespace brisklet::sdk {
namespace {

TEST(InstanceCache, TheTableListedLastAndEveryTableOfADevice) {
  InstanceCache cache;
  cache.Add("d1", "t1");
  cache.Add("d2", "t1");
  cache.Add("d2", "t2");
  cache.Add("d2", "t1");
  cache.Add("d3", "t3");
  cache.Add("d3", "t3");

  EXPECT_EQ(cache.TableOf("d1"), "t1");
  EXPECT_EQ(cache.TablesOf("d1"), (std::set<std::string>{"t1"}));
  EXPECT_EQ(cache.TableOf("d2"), "t1");
  EXPECT_EQ(cache.TablesOf("d2"), (std::set<std::string>{"t1", "t2"}));
  EXPECT_EQ(cache.TablesOf("d3"), (std::set<std::string>{"t3"}));
  EXPECT_EQ(cache.TableOf("D1"), std::nullopt);
  EXPECT_TRUE(cache.TablesOf("d4").empty());
  EXPECT_EQ(cache.TableOf(""), std::nullopt);

  cache.Reset();
  EXPECT_EQ(cache.TableOf("d1"), std::nullopt);
  EXPECT_TRUE(cache.TablesOf("d2").empty());
}

TEST(InstanceCache, AFleetStaysFindable) {
  InstanceCache cache;
  for (int i = 0; i < 5000; ++i) cache.Add("meter-" + std::to_string(i), "t" + std::to_string(i % 7));
  cache.Add("meter-42", "extra");
  for (int i = 0; i < 5000; i += 97) {
    ASSERT_EQ(cache.TableOf("meter-" + std::to_string(i)), "t" + std::to_string(i % 7)) << i;
  }
  EXPECT_EQ(cache.TableOf("meter-42"), "extra");
  EXPECT_EQ(cache.TablesOf("meter-42"), (std::set<std::string>{"t0", "extra"}));
  EXPECT_EQ(cache.TableOf("meter-5000"), std::nullopt);
}

}  // namespace
}  // namespace brisklet::sdk
