// RequestTable: the retry schedule, expiry and matching, driven with chosen times.
#include "ptt/request_table.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ptt {
namespace {

// Runs the 100 ms pass from `from` to `to` and returns "t:resend" / "t:expire" events.
std::vector<std::string> run_passes(RequestTable& table, int64_t from, int64_t to) {
  std::vector<std::string> events;
  for (int64_t now = from; now <= to; now += 100) {
    for (auto& a : table.due(now)) {
      events.push_back(std::to_string(now) + (a.expired ? ":expire:" : ":resend:") +
                       std::to_string(a.seq));
      if (a.expired && a.callback) a.callback(nullptr, 0, true);
    }
  }
  return events;
}

TEST(RequestTable, ResendsThreeTimesThenExpiresOnce) {
  RequestTable table;
  int timeouts = 0;
  table.add(5, [&](const char* d, size_t n, bool timeout) {
    EXPECT_EQ(d, nullptr);
    EXPECT_EQ(n, 0u);
    EXPECT_TRUE(timeout);
    ++timeouts;
  }, "packet-5", 0);
  // Strictly above 1000, 2000, 3000 ms after each transmission, then above 4000 ms.
  const std::vector<std::string> expected = {"1100:resend:5", "3200:resend:5", "6300:resend:5",
                                             "10400:expire:5"};
  EXPECT_EQ(run_passes(table, 100, 20000), expected);
  EXPECT_EQ(timeouts, 1);
  EXPECT_TRUE(table.empty());
}

TEST(RequestTable, ResendCarriesTheOriginalPacketAndCounts) {
  RequestTable table;
  table.add(1, [](const char*, size_t, bool) {}, std::string("\x00\x01raw", 5), 0);
  auto first = table.due(1001);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_FALSE(first[0].expired);
  EXPECT_EQ(first[0].packet, std::string("\x00\x01raw", 5));
  EXPECT_EQ(first[0].retries, 1);
  EXPECT_TRUE(table.due(1001 + 2000).empty());  // not strictly above the new time-out yet
  EXPECT_EQ(table.due(1001 + 2001).size(), 1u);
}

TEST(RequestTable, DueListsInAscendingSeqAndLeavesOthers) {
  RequestTable table;
  auto cb = [](const char*, size_t, bool) {};
  table.add(9, cb, "9", 0);
  table.add(2, cb, "2", 0);
  table.add(4, cb, "4", 500);
  auto due = table.due(1200);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].seq, 2u);
  EXPECT_EQ(due[1].seq, 9u);
  EXPECT_EQ(table.size(), 3u);
}

TEST(RequestTable, TakeMatchesOnceAndAddReplacesSameSeq) {
  RequestTable table;
  int which = 0;
  table.add(3, [&](const char*, size_t, bool) { which = 1; }, "a", 0);
  table.add(3, [&](const char*, size_t, bool) { which = 2; }, "b", 0);
  EXPECT_EQ(table.size(), 1u);
  PendingRequest req;
  ASSERT_TRUE(table.take(3, &req));
  req.callback("x", 1, false);
  EXPECT_EQ(which, 2);
  EXPECT_EQ(req.packet, "b");
  EXPECT_FALSE(table.take(3, &req));  // a second copy of the answer finds nothing
}

TEST(RequestTable, RequestAddedByAnExpiryCallbackIsKeptOnce) {
  RequestTable table;
  table.add(1, [&](const char*, size_t, bool) {
    table.add(2, [](const char*, size_t, bool) {}, "follow-up", 10400);
  }, "first", 0);
  run_passes(table, 100, 10400);
  EXPECT_EQ(table.size(), 1u);
  EXPECT_TRUE(table.contains(2));
  // The follow-up starts its own schedule from its registration time.
  EXPECT_TRUE(table.due(11400).empty());
  EXPECT_EQ(table.due(11401).size(), 1u);
}

}  // namespace
}  // namespace ptt
