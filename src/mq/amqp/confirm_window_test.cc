#include "mq/amqp/confirm_window.h"

#include <gtest/gtest.h>

#include <string>

namespace brisklet::mq::amqp {
namespace {

// Adds messages named "1".."n" (their delivery tags).
void AddNumbered(ConfirmWindow& w, int n) {
  for (int i = 1; i <= n; ++i) w.Add({std::to_string(i), "payload"});
}

std::string Names(const std::deque<ConfirmWindow::Message>& ms) {
  std::string out;
  for (const auto& m : ms) out += m.destination + " ";
  return out;
}

TEST(ConfirmWindow, SingleAndMultipleAcksInAnyOrder) {
  ConfirmWindow w(100);
  AddNumbered(w, 6);
  EXPECT_EQ(w.NextTag(), 7u);
  EXPECT_EQ(w.Ack(3, false), 1u);  // out of order: 1 and 2 stay open
  EXPECT_EQ(w.Size(), 5u);
  EXPECT_EQ(w.Ack(3, false), 0u);  // answered twice: counted once
  EXPECT_EQ(w.Ack(4, true), 3u);   // 1, 2 and 4 (3 was answered already)
  EXPECT_EQ(w.Size(), 2u);
  EXPECT_EQ(w.NextTag(), 7u);      // numbering goes on
  EXPECT_EQ(w.Ack(99, false), 0u); // a tag never given out
  EXPECT_EQ(Names(w.TakeAll()), "5 6 ");
  EXPECT_TRUE(w.Empty());
  EXPECT_EQ(w.NextTag(), 1u);  // a new channel counts from 1 again
}

TEST(ConfirmWindow, NackReturnsTheRefusedInOrder) {
  ConfirmWindow w(100);
  AddNumbered(w, 5);
  EXPECT_EQ(Names(w.Nack(2, false)), "2 ");
  EXPECT_EQ(w.Ack(1, false), 1u);
  EXPECT_EQ(Names(w.Nack(4, true)), "3 4 ");
  EXPECT_EQ(Names(w.TakeAll()), "5 ");
}

TEST(ConfirmWindow, MultipleWithTagZeroAnswersAll) {
  ConfirmWindow w(100);
  AddNumbered(w, 3);
  EXPECT_EQ(w.Ack(0, true), 3u);
  EXPECT_TRUE(w.Empty());
  EXPECT_EQ(w.NextTag(), 4u);
  EXPECT_EQ(w.Ack(0, false), 0u);
}

TEST(ConfirmWindow, FullAtItsLimit) {
  ConfirmWindow w(3);
  AddNumbered(w, 2);
  EXPECT_FALSE(w.Full());
  w.Add({"3", ""});
  EXPECT_TRUE(w.Full());
  w.Ack(2, false);  // answered out of order: room for one more
  EXPECT_FALSE(w.Full());
  // Every message not answered comes back, tags 1 and 3, whatever was answered between them.
  EXPECT_EQ(Names(w.TakeAll()), "1 3 ");
}

}  // namespace
}  // namespace brisklet::mq::amqp
