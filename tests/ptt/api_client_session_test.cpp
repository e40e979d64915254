// ApiClient session against the loopback peer: connect, ping and liveness, the retry schedule,
// late and duplicate answers, wrong senders and bad datagrams.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "client_harness.h"
#include "log/log_capture.h"

namespace ptt {
namespace {

using toolkit::LogLevel;

std::string pkt(uint32_t packet_len, uint16_t header_len, uint16_t version, uint32_t cmd,
                uint32_t seq, const std::string& tail) {
  MmHeader h;
  h.packet_len = packet_len;
  h.header_len = header_len;
  h.version = version;
  h.cmd = cmd;
  h.seq = seq;
  std::string out(k_header_len, '\0');
  h.write(&out[0]);
  return out + tail;
}

class ApiClientSession : public ::testing::Test {
 protected:
  test::ScopedLogCapture log_;
  ClientHarness h_;
};

TEST_F(ApiClientSession, ConnectTakesTheServersKeyAndGoesOnline) {
  h_.connect();
  EXPECT_EQ(h_.client().session_key(), "peer-key");
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: connect to 127.0.0.1 uin: 1001 start ping timer"));
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: hb resp, sessionkey:peer-key"));
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: connect success, session key: peer-key"));
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: create seq timeout check timer"));
  EXPECT_TRUE(log_->has(LogLevel::Debug, "ApiClient: send set user state, state: online"));

  const auto pings = h_.peer().received(ApiClient::k_cmd_ping);
  ASSERT_EQ(pings.size(), 1u);
  EXPECT_EQ(pings[0].header.seq, 0u);  // never awaited
  PingRequest ping;
  ASSERT_TRUE(pings[0].parse(&ping));
  EXPECT_EQ(ping.baserequest().sessionkey(), "0");
  EXPECT_EQ(ping.baserequest().uin(), kOwnUin);
  EXPECT_EQ(ping.baserequest().deviceid(), 1u);
  EXPECT_EQ(ping.baserequest().clientversion().string(), "1");
  EXPECT_EQ(ping.baserequest().devicetype(), "0");
  EXPECT_EQ(ping.baserequest().scene(), 1u);
  EXPECT_EQ(ping.currentsynckey().ilen(), 1u);
  EXPECT_EQ(ping.currentsynckey().buffer(), "1");
  EXPECT_FALSE(ping.has_username());

  const auto online = requests_of<SetUserStatusReq>(h_.peer(), ApiClient::k_cmd_set_user_status);
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].status(), 1u);
  EXPECT_EQ(online[0].baserequest().clientversion().string(), "0");
  EXPECT_EQ(online[0].baserequest().sessionkey(), "peer-key");
  EXPECT_NE(h_.peer().received(ApiClient::k_cmd_set_user_status)[0].header.seq, 0u);

  // The ping timer runs every 5000 ms with the new key.
  h_.advance(4900);
  EXPECT_EQ(h_.peer().count(ApiClient::k_cmd_ping), 1u);
  h_.advance(100);
  ASSERT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_ping, 2, test_timeout(3000)));
  PingRequest second;
  ASSERT_TRUE(h_.peer().received(ApiClient::k_cmd_ping)[1].parse(&second));
  EXPECT_EQ(second.baserequest().sessionkey(), "peer-key");
}

struct ConnectFailRow {
  const char* name;
  bool silent;
};

// The attempts are a second apart on the loop's clock: each ping goes out when the previous
// attempt's second has passed, and the call returns after the third.
TEST_F(ApiClientSession, ConnectGivesUpAfterThreePings) {
  const ConnectFailRow rows[] = {{"key stays 0", false}, {"no answer", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientHarness h;
    if (row.silent) {
      h.peer().set_rule(ApiClient::k_cmd_ping, PeerRule::silent());
    } else {
      h.peer().set_ping_reply(1, "0");
    }
    log_->clear();
    const int64_t t0 = h.now();
    ClientHarness::Blocking connect([&] { h.client().api_client_connect(h.peer().ip(), kOwnUin); });
    for (size_t attempt = 1; attempt <= 3; ++attempt) {
      ASSERT_TRUE(h.peer().wait_for_count(ApiClient::k_cmd_ping, attempt, test_timeout(3000)));
      h.settle();  // the attempt's timer, armed before its ping went out, counts from here
      h.advance(900);
      EXPECT_FALSE(connect.returned());
      EXPECT_EQ(h.peer().count(ApiClient::k_cmd_ping), attempt);
      h.advance(100);
    }
    connect.finish();
    EXPECT_EQ(log_->count(LogLevel::Error, "ApiClient: connect failed, session key not set"), 1u);
    EXPECT_FALSE(log_->has_containing(LogLevel::Info, "ApiClient: connect success"));
    const auto pings = h.peer().received(ApiClient::k_cmd_ping);
    ASSERT_EQ(pings.size(), 3u);
    for (size_t i = 0; i < pings.size(); ++i) {
      EXPECT_EQ(pings[i].at_ms, t0 + 1000 * static_cast<int64_t>(i));
    }
    h.settle();
    EXPECT_EQ(h.peer().count(ApiClient::k_cmd_set_user_status), 0u);
    // The ping timer stays stopped.
    h.advance(5000);
    h.settle();
    EXPECT_EQ(h.peer().count(ApiClient::k_cmd_ping), 3u);
  }
}

TEST_F(ApiClientSession, TwoMinutesOfSilenceEndTheSession) {
  h_.connect();
  const int64_t t0 = h_.now();
  h_.peer().set_rule(ApiClient::k_cmd_ping, PeerRule::silent());
  h_.advance_to(t0 + 120000);  // 24 ticks, the last one 120000 ms after the last answer
  ASSERT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_ping, 25, test_timeout(3000)));
  EXPECT_TRUE(h_.rec().events("long_time_no_active").empty());

  h_.advance(5000);
  ASSERT_TRUE(h_.rec().wait_for("long_time_no_active", 1, 3000));
  EXPECT_TRUE(log_->has(LogLevel::Error,
      "ApiClient: long time no active, ping timeout, diff_req: 5000, diff_rsp: 125000"));
  // No ping in that tick or later ones; every tick signals again.
  h_.advance(5000);
  ASSERT_TRUE(h_.rec().wait_for("long_time_no_active", 2, 3000));
  h_.barrier();
  EXPECT_EQ(h_.peer().count(ApiClient::k_cmd_ping), 25u);
}

TEST_F(ApiClientSession, TenMinuteGapBetweenTicksEndsTheSession) {
  h_.connect();
  // The machine slept: the clock jumps over the ping timer's due time with no pass between.
  h_.jump(600001);
  ASSERT_TRUE(h_.rec().wait_for("long_time_no_active", 1, 3000));
  EXPECT_TRUE(log_->has(LogLevel::Error,
      "ApiClient: long time no active, ping timeout, diff_req: 600001, diff_rsp: 600001"));
  h_.barrier();
  EXPECT_EQ(h_.peer().count(ApiClient::k_cmd_ping), 1u);  // only the connect ping
}

TEST_F(ApiClientSession, MultiLoginIsSignalledAndCountsAsAnAnswer) {
  h_.connect();
  const int64_t t0 = h_.now();
  h_.peer().set_rule(ApiClient::k_cmd_ping, PeerRule::silent());
  h_.advance_to(t0 + 100000);
  ASSERT_TRUE(h_.peer().push(ApiClient::k_cmd_ping_rsp, 0, peer_msg::ping_rsp(-4, "other")));
  ASSERT_TRUE(h_.rec().wait_for("multi_login", 1, 3000));
  EXPECT_EQ(h_.client().session_key(), "peer-key");  // only Ret 1 carries a key
  h_.advance_to(t0 + 220000);  // 120000 ms after the -4 answer: still alive
  h_.barrier();
  EXPECT_TRUE(h_.rec().events("long_time_no_active").empty());
  h_.advance(5000);
  EXPECT_TRUE(h_.rec().wait_for("long_time_no_active", 1, 3000));
}

TEST_F(ApiClientSession, SilentRequestIsResentUnchangedThenTimesOutOnce) {
  h_.connect();
  h_.peer().set_rule(ApiClient::k_cmd_call_user, PeerRule::silent());
  log_->clear();
  h_.client().send_single_call(77);
  ASSERT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_call_user, 1, test_timeout(3000)));
  const int64_t t0 = h_.peer().received(ApiClient::k_cmd_call_user)[0].at_ms;

  // Resent strictly after 1000, 2000 and 3000 ms of silence, on the 100 ms pass.
  const int64_t resend_at[] = {1100, 3200, 6300};
  size_t copies = 1;
  for (int64_t at : resend_at) {
    SCOPED_TRACE(at);
    h_.advance_to(t0 + at - 100);
    EXPECT_EQ(h_.peer().count(ApiClient::k_cmd_call_user), copies) << "early resend before " << at;
    h_.advance_to(t0 + at);
    ++copies;
    ASSERT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_call_user, copies, test_timeout(3000)));
  }
  h_.advance_to(t0 + 10300);
  h_.barrier();
  EXPECT_TRUE(h_.rec().events("single_call_result").empty());
  h_.advance_to(t0 + 10400);
  ASSERT_TRUE(h_.rec().wait_for("single_call_result", 1, 3000));

  const auto sent = h_.peer().received(ApiClient::k_cmd_call_user);
  ASSERT_EQ(sent.size(), 4u);
  for (size_t i = 0; i < sent.size(); ++i) {
    EXPECT_EQ(sent[i].at_ms - t0, i == 0 ? 0 : resend_at[i - 1]);
    EXPECT_EQ(sent[i].header.seq, sent[0].header.seq);
    EXPECT_EQ(sent[i].payload, sent[0].payload);
  }
  const std::string seq = std::to_string(sent[0].header.seq);
  EXPECT_EQ(log_->count(LogLevel::Error, "req timeout ,retry : 3, seq: " + seq), 1u);
  EXPECT_TRUE(log_->has(LogLevel::Error, "ApiClient: single call failed, timeout"));
  EXPECT_TRUE(log_->has(LogLevel::Info,
      "ApiClient: signal single call result, success: 0, single_call_uin: 77, media_addr: :0"));
  const auto result = h_.rec().events("single_call_result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_FALSE(result[0].flag);
  EXPECT_FALSE(result[0].addr_valid);
  // Nothing more after the time-out.
  h_.advance(5000);
  h_.barrier();
  EXPECT_EQ(h_.peer().count(ApiClient::k_cmd_call_user), 4u);
  EXPECT_EQ(h_.rec().events("single_call_result").size(), 1u);
}

struct AnswerRow {
  const char* name;
  PeerRule::Mode mode;
  int ignore_first;
  size_t copies_sent;
};

TEST_F(ApiClientSession, LateAndDuplicateAnswersCompleteTheRequestOnce) {
  const AnswerRow rows[] = {
      {"answer to the first resend", PeerRule::Mode::kAnswer, 1, 2},
      {"answer to the third resend", PeerRule::Mode::kAnswer, 3, 4},
      {"answer twice", PeerRule::Mode::kTwice, 0, 1},
      {"late and twice", PeerRule::Mode::kTwice, 2, 3},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientHarness h;
    h.connect();
    PeerRule rule = PeerRule::answer(
        [](const PeerPacket&) { return peer_msg::call_user_rsp("10.0.0.9", 31000); });
    rule.mode = row.mode;
    rule.ignore_first = row.ignore_first;
    h.peer().set_rule(ApiClient::k_cmd_call_user, rule);
    log_->clear();
    h.client().send_single_call(78);
    // Walk the clock until the answer lands, within the retry schedule.
    for (int i = 0; i < 120 && h.rec().events("single_call_result").empty(); ++i) {
      h.advance(100);
      h.barrier();
    }
    ASSERT_TRUE(h.rec().wait_for("single_call_result", 1, 3000));
    h.barrier();
    h.advance(12000);
    h.barrier();
    const auto result = h.rec().events("single_call_result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_TRUE(result[0].flag);
    EXPECT_EQ(result[0].addr, "10.0.0.9:31000");
    EXPECT_EQ(h.peer().count(ApiClient::k_cmd_call_user), row.copies_sent);
    EXPECT_FALSE(log_->has_containing(LogLevel::Error, ""));
  }
}

TEST_F(ApiClientSession, AnswerFromAnotherPortIsRejected) {
  h_.connect();
  PeerRule rule = PeerRule::answer(
      [](const PeerPacket&) { return peer_msg::call_user_rsp("10.0.0.9", 31000); });
  rule.mode = PeerRule::Mode::kFromOtherPort;
  h_.peer().set_rule(ApiClient::k_cmd_call_user, rule);
  h_.client().send_single_call(79);
  const std::string line =
      "ApiClient: recv from wrong addr: 127.0.0.1:" + std::to_string(h_.peer().other_port());
  ASSERT_TRUE(log_->wait_for(LogLevel::Error, line, 3000));
  h_.advance(10400);  // every copy answered from the wrong port: the request times out
  ASSERT_TRUE(h_.rec().wait_for("single_call_result", 1, 3000));
  EXPECT_FALSE(h_.rec().events("single_call_result")[0].flag);
  // The answers to the last copies may still be on their way when the request expires.
  EXPECT_TRUE(log_->wait_for_count(LogLevel::Error, line, 4, 3000));
  EXPECT_EQ(log_->count(LogLevel::Error, line), 4u);
}

// Sends n datagrams from the peer's other port and returns once the client has handled them
// (in batches, so the socket's receive buffer never overflows).
void flood_from_other_port(ClientHarness& h, int n) {
  while (n > 0) {
    const int batch = n < 25 ? n : 25;
    for (int i = 0; i < batch; ++i) ASSERT_TRUE(h.peer().send_raw_from_other_port("junk"));
    h.barrier();
    n -= batch;
  }
}

// A flood of one receive-path error: the first 20 lines of a second are written as always, the
// rest counted and summarised once per second; a quiet second ends the flood.
TEST_F(ApiClientSession, FloodOfOneErrorLineIsSummarisedOncePerSecond) {
  h_.connect();
  const std::string line =
      "ApiClient: recv from wrong addr: 127.0.0.1:" + std::to_string(h_.peer().other_port());
  const auto summary = [&](int n) {
    return line + " ... repeated " + std::to_string(n) + " times";
  };
  flood_from_other_port(h_, 100);
  EXPECT_EQ(log_->count(LogLevel::Error, line), 20u);
  h_.advance(900);
  EXPECT_FALSE(log_->has_containing(LogLevel::Error, " ... repeated "));
  h_.advance(100);
  EXPECT_EQ(log_->count(LogLevel::Error, summary(80)), 1u);

  flood_from_other_port(h_, 10);  // still flooding: only counted
  h_.advance(1000);
  EXPECT_EQ(log_->count(LogLevel::Error, summary(10)), 1u);
  h_.advance(1000);  // a quiet second
  flood_from_other_port(h_, 1);
  EXPECT_EQ(log_->count(LogLevel::Error, line), 21u);

  // Another line keeps its own count; single lines are unchanged.
  ASSERT_TRUE(h_.peer().send_raw(std::string("\x01\x02")));
  h_.barrier();
  EXPECT_EQ(log_->count(LogLevel::Error, "ApiClient: handle api data failed, parse header failed"),
            1u);
  h_.advance(5000);
  EXPECT_EQ(log_->count(LogLevel::Error, line), 21u);
}

TEST_F(ApiClientSession, PushCarryingAnOutstandingSeqGoesToThatRequest) {
  h_.connect();
  h_.peer().set_rule(ApiClient::k_cmd_call_user, PeerRule::silent());
  h_.client().send_single_call(80);
  ASSERT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_call_user, 1, test_timeout(3000)));
  const uint32_t seq = h_.peer().received(ApiClient::k_cmd_call_user)[0].header.seq;
  // A status push (in the command table) with that seq: the call's callback gets it.
  ASSERT_TRUE(h_.peer().push(ApiClient::k_cmd_notify_user_status, seq,
                             peer_msg::notify_user_status(80, 2, 5)));
  ASSERT_TRUE(h_.rec().wait_for("single_call_result", 1, 3000));
  h_.barrier();
  EXPECT_TRUE(h_.rec().events("pushed_user_status").empty());
  EXPECT_FALSE(h_.rec().events("single_call_result")[0].flag);
  // The same push again finds no request and reaches its handler.
  ASSERT_TRUE(h_.peer().push(ApiClient::k_cmd_notify_user_status, seq,
                             peer_msg::notify_user_status(80, 2, 5)));
  EXPECT_TRUE(h_.rec().wait_for("pushed_user_status", 1, 3000));
}

struct BadRow {
  const char* name;
  std::string datagram;
  std::vector<const char*> errors;  // exact error lines, in order
};

TEST_F(ApiClientSession, BadDatagramsAreDroppedAndTheSessionGoesOn) {
  h_.connect();
  const std::string garbage("\x0a\xff\xff\xff\xff\x0f", 6);  // field 1 with a runaway length
  const std::string parse_header = "ApiClient: handle api data failed, parse header failed";
  const BadRow rows[] = {
      {"short", std::string(15, '\x01'), {parse_header.c_str()}},
      {"lying packet_len", pkt(100, 16, 1, 22, 0, "abc"),
       {"mm header parse failed, packet_len: 100is greater than len: 19", parse_header.c_str()}},
      {"header_len 20", pkt(24, 20, 1, 22, 0, "12345678"),
       {"mm header parse failed, header_len: 20is not equal to k_header_len: 16",
        parse_header.c_str()}},
      {"version 2", pkt(20, 16, 2, 22, 0, "abcd"),
       {"mm header parse failed, version: 2is not equal to k_version: 1", parse_header.c_str()}},
      {"packet_len below header", pkt(4, 16, 1, 22, 0, "abcd"),
       {"mm header parse failed, packet_len: 4 is less than header_len: 16", parse_header.c_str()}},
      {"empty payload", pkt(16, 16, 1, 18, 0, "trailing bytes"),
       {"ApiClient: handle api data failed, payload len is 0"}},
      {"unknown cmd", pkt(19, 16, 1, 4242, 999, "abc"), {}},
      {"ping rsp", pkt(22, 16, 1, 18, 0, garbage), {"ApiClient: process ping rsp failed, parse failed"}},
      {"ping rsp without MaxSynckey", MmHeader::frame(18, 0, std::string("\x0a\x04\x08\x01\x12\x00\x12\x02\x08\x01", 10)),
       {"ApiClient: process ping rsp failed, parse failed"}},
      {"member status", pkt(22, 16, 1, 22, 0, garbage),
       {"ApiClient: process user status req failed, parse failed"}},
      {"user status list", pkt(22, 16, 1, 625, 0, garbage),
       {"ApiClient: PushUserStatusReq  parse failed"}},
      {"called", pkt(22, 16, 1, 1026, 0, garbage),
       {"ApiClient: process user called push req failed, parse failed"}},
      {"pushed status", pkt(22, 16, 1, 1030, 0, garbage),
       {"ApiClient: process pushed user status req failed, parse failed"}},
      {"group notify", pkt(22, 16, 1, 1858, 0, garbage),
       {"ApiClient: process user called group notify req failed, parse failed"}},
      {"group user status", pkt(22, 16, 1, 1862, 0, garbage),
       {"ApiClient: process push group user status req failed, parse failed"}},
      {"sos", pkt(22, 16, 1, 2082, 0, garbage), {"ApiClient: process sosrecv req failed, parse failed"}},
      {"oversized", MmHeader::frame(22, 0, std::string(65000, '\xff')),
       {"ApiClient: process user status req failed, parse failed"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    log_->clear();
    h_.peer().clear_received();
    ASSERT_TRUE(h_.peer().send_raw(row.datagram));
    h_.barrier();
    std::vector<std::string> errors;
    for (const auto& line : log_->lines()) {
      if (line.level == LogLevel::Error) errors.push_back(line.text);
    }
    EXPECT_EQ(errors, std::vector<std::string>(row.errors.begin(), row.errors.end()));
    // Nothing was answered, and no signal came out.
    for (const auto& p : h_.peer().received()) EXPECT_EQ(p.header.cmd, ApiClient::k_cmd_proxy);
    EXPECT_TRUE(h_.rec().events().empty());
  }
  // The session still works.
  ASSERT_TRUE(h_.peer().push(ApiClient::k_cmd_sos_recv, 0, peer_msg::sos_recv(5, "x", 1, 2, 3)));
  EXPECT_TRUE(h_.rec().wait_for("sosrecv", 1, 3000));
}

// Real time: every line of a flood is either written or counted in a summary.
TEST(ApiClientRealTime, FloodIsSummarisedWithinAboutASecond) {
  test::ScopedLogCapture log;
  ClientHarness h(false);
  h.connect();
  const std::string line =
      "ApiClient: recv from wrong addr: 127.0.0.1:" + std::to_string(h.peer().other_port());
  const std::string prefix = line + " ... repeated ";
  flood_from_other_port(h, 60);
  ASSERT_TRUE(log->wait_for(
      [&](const test::LogLine& l) { return l.text.compare(0, prefix.size(), prefix) == 0; },
      5000));
  long total = 0;
  for (const auto& l : log->lines()) {
    if (l.text == line) ++total;
    if (l.text.compare(0, prefix.size(), prefix) == 0) total += std::atol(&l.text[prefix.size()]);
  }
  EXPECT_EQ(total, 60);
}

TEST(ApiClientRealTime, SilentServerEndsTheConnectAfterAboutThreeSeconds) {
  test::ScopedLogCapture log;
  ClientHarness h(false);
  h.peer().set_rule(ApiClient::k_cmd_ping, PeerRule::silent());
  const auto start = std::chrono::steady_clock::now();
  h.client().api_client_connect(h.peer().ip(), kOwnUin);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 3 * ApiClient::k_connect_attempt_ms);
  EXPECT_LT(elapsed, ApiClient::k_stalled_loop_guard_ms);  // ended by the loop's timers
  EXPECT_EQ(h.peer().count(ApiClient::k_cmd_ping), 3u);
  EXPECT_EQ(log->count(LogLevel::Error, "ApiClient: connect failed, session key not set"), 1u);
}

TEST(ApiClientRealTime, UnansweredRequestTimesOutAfterAboutTenSeconds) {
  ClientHarness h(false);
  h.connect();
  h.peer().set_rule(ApiClient::k_cmd_call_user, PeerRule::silent());
  const auto start = std::chrono::steady_clock::now();
  h.client().send_single_call(81);
  ASSERT_TRUE(h.rec().wait_for("single_call_result", 1, 15000));
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(elapsed, 10000);
  EXPECT_EQ(h.peer().count(ApiClient::k_cmd_call_user), 4u);
  const auto sent = h.peer().received(ApiClient::k_cmd_call_user);
  ASSERT_EQ(sent.size(), 4u);
  // Gaps above 1, 2 and 3 s (rounded up to the 100 ms pass). The stamps are taken when the
  // peer's thread gets to each datagram, so one late wake-up there shortens the next gap:
  // allow one pass of that jitter (the exact schedule is checked on the manual clock).
  for (size_t i = 1; i < sent.size(); ++i) {
    EXPECT_GT(sent[i].at_ms - sent[i - 1].at_ms, static_cast<int64_t>(1000 * i) - 100);
  }
}

}  // namespace
}  // namespace ptt
