/*
 * Checks TopicMatches against a table of filter, topic and expected result, covering both
 * wildcards, empty levels and topics that start with a dollar sign.
 */
#include "mq/mqtt/topic_filter.h"

#include <gtest/gtest.h>

#include <tuple>
#include <vector>

namespace brisklet::mq::mqtt {
namespace {

TEST(TopicMatches, FollowsTheWildcardRules) {
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {"a/b/c", "a/b/c", true},
      {"a/b/c", "a/b", false},
      {"a/b", "a/b/c", false},
      {"a/+/c", "a/b/c", true},
      {"a/+/c", "a/b/d", false},
      {"a/+", "a/", true},  // an empty level is a level
      {"+/+", "/x", true},
      {"+", "a/b", false},
      {"a/#", "a", true},
      {"a/#", "a/b/c", true},
      {"#", "a/b/c", true},
      {"#", "/", true},
      {"a/b/#", "a/c", false},
      {"+/b/#", "x/b", true},
      {"#", "$SYS/broker", false},
      {"+/broker", "$SYS/broker", false},
      {"$SYS/#", "$SYS/broker", true},
      {"data/p/t/d", "data/p/t/d", true},
      {"a//c", "a//c", true},
      {"a//c", "a/b/c", false},
  };
  // EXPECT_EQ lets the remaining rows run after a mismatch, and the streamed filter and topic tell
  // which row failed.
  for (const auto& [filter, topic, want] : cases) EXPECT_EQ(TopicMatches(filter, topic), want) << filter << " ~ " << topic;
}

}  // namespace
}  // namespace brisklet::mq::mqtt
