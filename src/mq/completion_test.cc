#include "mq/completion.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace brisklet::mq {
namespace {

using common::Error;

TEST(CompletionTest, IsCalledOnceWhereverItMoved) {
  std::vector<std::string> told;
  Completion c([&told, id = std::string("device-1")](const Error& e) { told.push_back(id + ": " + e.Text()); });
  Completion moved = std::move(c);
  EXPECT_FALSE(c);
  ASSERT_TRUE(moved);
  moved(Error::New("refused"));
  moved(Error::New("again"));  // emptied by the first call
  c.Delivered();               // empty since the move
  EXPECT_EQ(told, std::vector<std::string>{"device-1: refused"});
}

TEST(CompletionTest, CountsFailuresOnlyAndKeepsAThrowingCallableToItself) {
  metrics::Counter failures;
  Completion ok([](const Error&) {});
  ok.CountFailuresIn(failures).Delivered();
  Completion bad([](const Error&) { throw std::runtime_error("the caller's fault"); });
  Completion moved = std::move(bad.CountFailuresIn(failures));
  moved(Error::New("refused"));
  EXPECT_EQ(failures.Value(), 1u);
  Completion never([](const Error&) { ADD_FAILURE() << "let go without a call"; });
}

}  // namespace
}  // namespace brisklet::mq
