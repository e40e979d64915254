// ApiClient operations and pushed-message handlers against the loopback peer: what goes on the
// wire, which signal comes out, which log line is written.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client_harness.h"
#include "log/log_capture.h"

namespace ptt {
namespace {

using toolkit::LogLevel;

// Builds a responder that ignores the request and always answers with a group info for answer_gid.
// With with_name false the name is left out, which the client reports as a failed parse of the
// info answer.
PeerRule::Responder group_info(uint32_t answer_gid, const std::string& name, bool with_name = true) {
  return [=](const PeerPacket&) { return peer_msg::group_info_rsp(answer_gid, name, with_name); };
}

// Always answers the group user action with the given cmd, gid and media address. A port of 0
// gives a media address the client rejects, and a cmd other than the one sent is also refused.
PeerRule::Responder group_action(uint32_t cmd, uint32_t gid, const std::string& ip, uint32_t port) {
  return [=](const PeerPacket&) { return peer_msg::group_action_rsp(cmd, gid, ip, port); };
}

// For requests where only the arrival of some answer matters, not its content.
PeerRule::Responder plain() {
  return [](const PeerPacket&) { return peer_msg::plain_rsp(); };
}

// Each test starts with a connected harness. log_ is declared before h_, so the capture is built
// first and destroyed last, and it sees the harness's lines from connect through teardown.
class ApiClientOps : public ::testing::Test {
 protected:
  void SetUp() override { h_.connect(); }

  // Collects only Error lines, in the order they were logged, so a test can assert that a path
  // logged none.
  std::vector<std::string> errors() {
    std::vector<std::string> out;
    for (const auto& l : log_->lines()) {
      if (l.level == LogLevel::Error) out.push_back(l.text);
    }
    return out;
  }

  test::ScopedLogCapture log_;
  ClientHarness h_;
};

// The uint32 address keeps the first octet in its low byte, and the port is cut to 16 bits.
TEST_F(ApiClientOps, MediaAddressTakesTheFirstOctetFromTheLowByte) {
  EXPECT_EQ(ApiClient::media_address(peer_msg::media_ip("10.1.2.3"), 30000).to_string(),
            "10.1.2.3:30000");
  // 0x0302010a read from the low byte up gives 0x0a, 0x01, 0x02, 0x03, so the address is 10.1.2.3.
  // The port 0x12345 keeps only 0x2345, which is 9029.
  EXPECT_EQ(ApiClient::media_address(0x0302010au, 0x12345u).to_string(), "10.1.2.3:9029");
  // Port 0 makes the address invalid whatever the IP is.
  EXPECT_FALSE(ApiClient::media_address(0x0302010au, 0).is_valid());
}

// enter_group(55) asks for group info, then acts on the gid from the info answer (56), then sets
// as default the gid from the action answer (57). That last gid is also the one in the result
// signal.
TEST_F(ApiClientOps, GroupEntryAsksInfoThenActsThenSetsTheDefault) {
  // Each answer names a different gid so the test sees which one every step uses.
  h_.peer().set_rule(ApiClient::k_cmd_get_group_info, PeerRule::answer(group_info(56, "Alpha")));
  h_.peer().set_rule(ApiClient::k_cmd_group_user_action,
                     PeerRule::answer(group_action(3, 57, "10.1.2.3", 30000)));
  h_.peer().set_rule(ApiClient::k_cmd_set_default_group, PeerRule::answer(plain()));
  h_.client().enter_group(55);
  // The signal and the set-default request are awaited separately, so the request checks below run
  // only after the peer has the third request too.
  ASSERT_TRUE(h_.rec().wait_for("enter_group_result", 1, 3000));
  ASSERT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_set_default_group, 1, test_timeout(3000)));

  const auto e = h_.rec().events("enter_group_result")[0];
  EXPECT_EQ(e.a, 57u);
  EXPECT_EQ(e.text, "Alpha");
  EXPECT_EQ(e.addr, "10.1.2.3:30000");
  const auto info = requests_of<GetGroupInfoReq>(h_.peer(), ApiClient::k_cmd_get_group_info);
  ASSERT_EQ(info.size(), 1u);
  EXPECT_EQ(info[0].groupid(), 55u);
  EXPECT_EQ(info[0].baserequest().sessionkey(), "peer-key");
  const auto act = requests_of<GroupUserActionReq>(h_.peer(), ApiClient::k_cmd_group_user_action);
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(act[0].cmd(), 3u);
  EXPECT_EQ(act[0].groupid(), 56u);
  // has_samplerate proves the field is set explicitly even though its value is 0, not just left at
  // its default.
  EXPECT_TRUE(act[0].has_samplerate());
  EXPECT_EQ(act[0].samplerate(), 0u);
  EXPECT_EQ(act[0].codec(), 0u);
  const auto def = requests_of<SetDefaultGroupReq>(h_.peer(), ApiClient::k_cmd_set_default_group);
  ASSERT_EQ(def.size(), 1u);
  EXPECT_EQ(def[0].groupid(), 57u);
  // Every step is awaited: each carries its own seq.
  const auto all = h_.peer().received();
  EXPECT_NE(h_.peer().received(ApiClient::k_cmd_get_group_info)[0].header.seq, 0u);
  EXPECT_NE(h_.peer().received(ApiClient::k_cmd_set_default_group)[0].header.seq, 0u);
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: enter group 55"));
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: group info resp, group name: Alpha"));
  EXPECT_TRUE(errors().empty());
}

// One failure case: the rules for the info and action commands, whether the action request must
// reach the peer, and the exact Error lines expected, in order.
struct EntryFailRow {
  const char* name;
  PeerRule info;
  PeerRule action;
  bool action_sent;
  std::vector<std::string> errors;
};

// Every failure must end with one enter_group_result carrying gid 0, an empty name and an invalid
// address, and with no set-default request.
TEST_F(ApiClientOps, GroupEntryFailuresReportGidZero) {
  // The length of the nameless info answer appears in the client's parse-failure line, so the
  // expected text is built from it.
  const std::string info_len =
      std::to_string(peer_msg::group_info_rsp(56, "", false).size());
  const EntryFailRow rows[] = {
      {"info silent", PeerRule::silent(), PeerRule::silent(), false,
       {"req timeout ,retry : 3, seq: S", "ApiClient: enter group failed"}},
      {"info without name", PeerRule::answer(group_info(56, "", false)), PeerRule::silent(), false,
       {"ApiClient: group info resp prase failed, len: " + info_len,
        "ApiClient: enter group failed, group name is empty"}},
      {"action for another cmd", PeerRule::answer(group_info(56, "A")),
       PeerRule::answer(group_action(4, 56, "10.1.2.3", 30000)), true,
       {"ApiClient: enter group failed, process rsp failed"}},
      {"action without media port", PeerRule::answer(group_info(56, "A")),
       PeerRule::answer(group_action(3, 56, "10.1.2.3", 0)), true,
       {"ApiClient: enter group failed, process rsp failed"}},
      {"action garbage", PeerRule::answer(group_info(56, "A")),
       PeerRule::answer([](const PeerPacket&) { return std::string("\x08", 1); }), true,
       {"ApiClient: process group action rsp failed, parse failed",
        "ApiClient: enter group failed, process rsp failed"}},
      {"action silent", PeerRule::answer(group_info(56, "A")), PeerRule::silent(), true,
       {"req timeout ,retry : 3, seq: S", "ApiClient: enter group failed"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row uses a fresh harness, so pending requests and counts from one row cannot reach the
    // next. The fixture's h_ is not used here.
    ClientHarness h;
    h.connect();
    h.peer().set_rule(ApiClient::k_cmd_get_group_info, row.info);
    h.peer().set_rule(ApiClient::k_cmd_group_user_action, row.action);
    // Cleared after connect, so only lines from the group entry are compared.
    log_->clear();
    h.client().enter_group(55);
    // Moves the clock in 100 ms steps, at most 250 times (25 s), until the result appears. The
    // barrier after each step lets the client handle the timers that fired, which the silent rows
    // need to run through their retries.
    for (int i = 0; i < 250 && h.rec().events("enter_group_result").empty(); ++i) {
      h.advance(100);
      h.barrier();
    }
    ASSERT_EQ(h.rec().events("enter_group_result").size(), 1u);
    const auto e = h.rec().events("enter_group_result")[0];
    EXPECT_EQ(e.a, 0u);
    EXPECT_EQ(e.text, "");
    EXPECT_FALSE(e.addr_valid);
    // The info-failure rows stop before the action. The others must have sent it.
    EXPECT_EQ(h.peer().count(ApiClient::k_cmd_group_user_action) > 0, row.action_sent);
    EXPECT_EQ(h.peer().count(ApiClient::k_cmd_set_default_group), 0u);
    std::vector<std::string> got;
    for (const auto& l : log_->lines()) {
      if (l.level != LogLevel::Error) continue;
      std::string text = l.text;
      // A timeout line carries a seq that depends on the run. Only lines starting with "req
      // timeout" are rewritten to end in ", seq: S" so they match the rows.
      const auto p = text.find(", seq: ");
      if (text.rfind("req timeout", 0) == 0 && p != std::string::npos) text = text.substr(0, p) + ", seq: S";
      got.push_back(text);
    }
    EXPECT_EQ(got, row.errors);
  }
}

TEST_F(ApiClientOps, ExitGroupWaitsForTheAnswer) {
  h_.peer().set_rule(ApiClient::k_cmd_group_user_action, PeerRule::answer(plain()));
  h_.client().exit_group(55);
  // It returned because the answer was handled (the clock did not move): the callback line is
  // already there.
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: exit group callback"));
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: exit group, group_id: 55"));
  // Leaving uses the same group user action command as entering, with cmd 4 instead of 3, and the
  // gid passed in.
  const auto act = requests_of<GroupUserActionReq>(h_.peer(), ApiClient::k_cmd_group_user_action);
  ASSERT_EQ(act.size(), 1u);
  EXPECT_EQ(act[0].cmd(), 4u);
  EXPECT_EQ(act[0].groupid(), 55u);
}

TEST_F(ApiClientOps, ExitGroupGivesUpAfterThreeSecondsOfSilence) {
  h_.peer().set_rule(ApiClient::k_cmd_group_user_action, PeerRule::silent());
  // exit_group blocks, so it runs on its own thread while this thread moves the clock.
  ClientHarness::Blocking exit([this] { h_.client().exit_group(55); });
  ASSERT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_group_user_action, 1, test_timeout(3000)));
  h_.settle();  // the wait's timer, armed before the request went out, counts from here
  // At 2900 ms the wait has not expired. The next 100 ms reaches 3000 ms, and the call must return
  // then.
  h_.advance(2900);
  EXPECT_FALSE(exit.returned());
  h_.advance(100);
  exit.finish();
  // When the wait ran out, no callback line had been written.
  EXPECT_FALSE(log_->has(LogLevel::Info, "ApiClient: exit group callback"));
  // The request lives on: resent, and its time-out still reaches the callback, which finds
  // nobody waiting.
  h_.advance(7400);
  EXPECT_TRUE(log_->wait_for(LogLevel::Info, "ApiClient: exit group callback", 3000));
  // The last copy may still be on its way to the peer's thread.
  EXPECT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_group_user_action, 4, test_timeout(3000)));
  EXPECT_EQ(h_.peer().count(ApiClient::k_cmd_group_user_action), 4u);
}

TEST(ApiClientRealTime, SilentServerEndsTheGroupExitAfterAboutThreeSeconds) {
  test::ScopedLogCapture log;
  // Here the elapsed wall time is measured with steady_clock, not stepped by the test.
  ClientHarness h(false);
  h.connect();
  h.peer().set_rule(ApiClient::k_cmd_group_user_action, PeerRule::silent());
  const auto start = std::chrono::steady_clock::now();
  h.client().exit_group(55);
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - start).count();
  // The call must block at least for the exit wait and end before the stalled-loop guard, so the
  // wait is ended by its own timer.
  EXPECT_GE(waited, ApiClient::k_exit_group_wait_ms);
  EXPECT_LT(waited, ApiClient::k_stalled_loop_guard_ms);  // ended by the loop's timer
  EXPECT_FALSE(log->has(LogLevel::Info, "ApiClient: exit group callback"));
}

TEST_F(ApiClientOps, ExitGroupOnTheLoopThreadIsRefused) {
#if PTT_DCHECKS
  // The threadsafe style re-runs the test binary for the death test, which suits a process that
  // already has the loop and peer threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check's line goes to the log, which the capture keeps away from stderr.
  EXPECT_DEATH(h_.loop().post_and_wait([this] { h_.client().exit_group(55); }), "");
#else
  // Without the check, the call on the loop thread must return at once instead of waiting 3 s. It
  // logs an error, and the request still goes out.
  h_.peer().set_rule(ApiClient::k_cmd_group_user_action, PeerRule::silent());
  const auto start = std::chrono::steady_clock::now();
  h_.loop().post_and_wait([this] { h_.client().exit_group(55); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3000));
  EXPECT_TRUE(log_->has(LogLevel::Error,
                        "ApiClient: exit group called on the loop thread, not waiting"));
  EXPECT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_group_user_action, 1, test_timeout(3000)));
#endif
}

// One answer to a single call: the raw reply bytes, and the success flag, address text and Error
// line the client must report for them.
struct CallRow {
  const char* name;
  std::string rsp;
  bool success;
  std::string addr;
  const char* error;
};

// The garbage row reports ":0", an empty IP with port 0. The port-0 row still reports the IP it
// got.
TEST_F(ApiClientOps, SingleCallResult) {
  const CallRow rows[] = {
      {"connected", peer_msg::call_user_rsp("10.0.0.7", 31000), true, "10.0.0.7:31000", nullptr},
      {"port 0", peer_msg::call_user_rsp("10.0.0.7", 0), false, "10.0.0.7:0",
       "ApiClient: single call failed, media addr is invalid, 10.0.0.7:0"},
      {"garbage", std::string("\x0a\x05", 2), false, ":0",
       "ApiClient: process single call rsp failed, parse failed"},
  };
  // Each row calls a new callee (301, 302, 303), so the signal and the log lines of each row can
  // be told apart.
  uint32_t callee = 300;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++callee;
    const std::string rsp = row.rsp;
    h_.peer().set_rule(ApiClient::k_cmd_call_user,
                       PeerRule::answer([rsp](const PeerPacket&) { return rsp; }));
    log_->clear();
    // Counted before the call, so the wait below needs exactly one new signal.
    const size_t before = h_.rec().events("single_call_result").size();
    h_.client().send_single_call(callee);
    ASSERT_TRUE(h_.rec().wait_for("single_call_result", before + 1, 3000));
    const auto e = h_.rec().events("single_call_result").back();
    EXPECT_EQ(e.flag, row.success);
    EXPECT_EQ(e.a, callee);
    EXPECT_EQ(e.addr, row.addr);
    EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: send single call req, call_uin: " +
                                              std::to_string(callee)));
    EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: signal single call result, success: " +
                                              std::string(row.success ? "1" : "0") +
                                              ", single_call_uin: " + std::to_string(callee) +
                                              ", media_addr: " + row.addr));
    if (row.error) {
      EXPECT_TRUE(log_->has(LogLevel::Error, row.error));
    } else {
      EXPECT_TRUE(errors().empty());
    }
  }
  // All three calls went out, with call type 6 and both samplerate and codec set.
  const auto calls = requests_of<CallUserReq>(h_.peer(), ApiClient::k_cmd_call_user);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].uin(), 301u);
  EXPECT_EQ(calls[0].calltype(), 6u);
  EXPECT_TRUE(calls[0].has_samplerate());
  EXPECT_TRUE(calls[0].has_codec());
}

// Hanging up sends the called-user action with action 2. Accepting an incoming call, below, uses
// action 1.
TEST_F(ApiClientOps, HangupSendsActionTwo) {
  h_.peer().set_rule(ApiClient::k_cmd_called_user_action, PeerRule::answer(plain()));
  h_.client().send_hangup(88);
  ASSERT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_called_user_action, 1, test_timeout(3000)));
  const auto act = requests_of<CalledUserActionReq>(h_.peer(), ApiClient::k_cmd_called_user_action);
  EXPECT_EQ(act[0].uin(), 88u);
  EXPECT_EQ(act[0].action(), 2u);
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: send hangup, call_uin: 88"));
  // This line is waited for, not checked at once, unlike the send line just above.
  EXPECT_TRUE(log_->wait_for(LogLevel::Info, "ApiClient: send called user action, action: hangup", 3000));
}

// One temp group call outcome: the peer rule and the flag, tgid, address and Error lines the
// client must report.
struct TempCallRow {
  const char* name;
  PeerRule rule;
  bool success;
  uint32_t tgid;
  std::string addr;
  std::vector<std::string> errors;
};

// In the port-0 row, the tgid from the answer (902) is still reported although the call failed.
// The garbage and silent rows report tgid 0.
TEST_F(ApiClientOps, TempGroupCallResult) {
  auto answer = [](std::string rsp) {
    return PeerRule::answer([rsp](const PeerPacket&) { return rsp; });
  };
  const TempCallRow rows[] = {
      {"connected", answer(peer_msg::call_group_user_rsp("10.0.0.8", 32000, 901)), true, 901,
       "10.0.0.8:32000", {}},
      {"port 0", answer(peer_msg::call_group_user_rsp("10.0.0.8", 0, 902)), false, 902,
       "10.0.0.8:0", {"ApiClient: send temp group call failed, process rsp failed"}},
      {"garbage", answer(std::string("\x0a\x05", 2)), false, 0, ":0",
       {"ApiClient: process call group user rsp failed, parse failed",
        "ApiClient: send temp group call failed, process rsp failed"}},
      {"silent", PeerRule::silent(), false, 0, ":0",
       {"req timeout ,retry : 3, seq: 2", "ApiClient: send temp group call failed, timeout"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ClientHarness h;
    h.connect();
    h.peer().set_rule(ApiClient::k_cmd_call_group_user, row.rule);
    log_->clear();
    // The callee list is one semicolon-separated string, and the request must carry it unchanged
    // in calleds.
    h.client().send_temp_group_call("1001;11;12");
    // At most 120 steps of 100 ms (12 s), enough for the silent row's retries to run out.
    for (int i = 0; i < 120 && h.rec().events("temp_group_call_result").empty(); ++i) {
      h.advance(100);
      h.barrier();
    }
    ASSERT_EQ(h.rec().events("temp_group_call_result").size(), 1u);
    const auto e = h.rec().events("temp_group_call_result")[0];
    EXPECT_EQ(e.flag, row.success);
    EXPECT_EQ(e.a, row.tgid);
    EXPECT_EQ(e.addr, row.addr);
    std::vector<std::string> got;
    for (const auto& l : log_->lines()) {
      if (l.level == LogLevel::Error) got.push_back(l.text);
    }
    EXPECT_EQ(got, row.errors);
    const auto req = requests_of<CallGroupUserReq>(h.peer(), ApiClient::k_cmd_call_group_user);
    ASSERT_FALSE(req.empty());
    EXPECT_EQ(req[0].calleds().string(), "1001;11;12");
    if (row.success) {
      EXPECT_TRUE(log_->has(LogLevel::Info,
          "ApiClient: recv temp_group_call rsp, media_addr: 10.0.0.8:32000, tgid: 901"));
    }
  }
}

// Closing a temp group call is sent as an awaited request (non-zero seq) with the gid passed in.
TEST_F(ApiClientOps, CloseTempGroupCallIsAwaited) {
  h_.peer().set_rule(ApiClient::k_cmd_user_close_group_call, PeerRule::answer(plain()));
  h_.client().send_close_temp_group_call(901);
  ASSERT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_user_close_group_call, 1, test_timeout(3000)));
  const auto pkt = h_.peer().received(ApiClient::k_cmd_user_close_group_call)[0];
  EXPECT_NE(pkt.header.seq, 0u);
  UserCloseGroupCallReq req;
  ASSERT_TRUE(pkt.parse(&req));
  EXPECT_EQ(req.gid(), 901u);
  EXPECT_TRUE(log_->wait_for(LogLevel::Info, "ApiClient: send user close group call req, t_gid: 901", 3000));
}

// ---- pushes ----

TEST_F(ApiClientOps, StatusPushesAreAnsweredWithTheirSeq) {
  // Pushes 22 and 625 are answered on 23 and 626. The reply body carries the push's own seq (31,
  // 32) and the client's uin.
  ASSERT_TRUE(h_.peer().push(22, 0, peer_msg::push_group_member_status(31)));
  ASSERT_TRUE(h_.peer().push(625, 0, peer_msg::push_user_status(32, {{7, 8, 1}, {9, 8, 0}})));
  ASSERT_TRUE(h_.peer().wait_for_count(23, 1, test_timeout(3000)));
  ASSERT_TRUE(h_.peer().wait_for_count(626, 1, test_timeout(3000)));

  const auto r23 = h_.peer().received(23)[0];
  // The reply body's seq is what ties it to the push.
  EXPECT_EQ(r23.header.seq, 0u);  // replies are not awaited
  PushGroupMemberStatusRep rep23;
  ASSERT_TRUE(r23.parse(&rep23));
  EXPECT_EQ(rep23.seq(), 31u);
  EXPECT_EQ(rep23.uin(), kOwnUin);
  EXPECT_EQ(rep23.baseresponse().ret(), 0);
  EXPECT_EQ(rep23.baseresponse().errmsg().string(), "0");

  PushUserStatusRep rep626;
  ASSERT_TRUE(h_.peer().received(626)[0].parse(&rep626));
  EXPECT_EQ(rep626.seq(), 32u);
  EXPECT_EQ(rep626.uin(), kOwnUin);
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: send push list user status rsp, req_seq: 32"));
  // One debug line with the push and each inner status.
  bool found = false;
  for (const auto& l : log_->lines()) {
    if (l.level != LogLevel::Debug || l.text.rfind("PushUserStatusReq, ", 0) != 0) continue;
    found = true;
    const auto first = l.text.find("-----UserStatusChangeReq: Uin: 7");
    const auto second = l.text.find("-----UserStatusChangeReq: Uin: 9");
    EXPECT_NE(first, std::string::npos) << l.text;
    EXPECT_NE(second, std::string::npos) << l.text;
    EXPECT_LT(first, second);
  }
  EXPECT_TRUE(found);
  // Status pushes are only answered, and the console gets no signal.
  EXPECT_TRUE(h_.rec().events().empty());
}

// One incoming call case: whether the console says it is speaking, the media port offered, the
// action the client must send and whether the console is told.
struct CalledRow {
  const char* name;
  bool speaking;
  uint32_t port;
  uint32_t action;
  bool notified;
};

// An incoming single call (push 1026) is accepted with action 1 only when the console is not
// speaking and the offered port is non-zero. Otherwise it is refused with action 2, and only
// accepted calls reach the console.
TEST_F(ApiClientOps, IncomingSingleCallIsAcceptedOnlyWhenFreeAndReachable) {
  h_.peer().set_rule(ApiClient::k_cmd_called_user_action, PeerRule::answer(plain()));
  const CalledRow rows[] = {
      {"free", false, 20088, 1, true},
      {"speaking", true, 20088, 2, false},
      {"no media port", false, 0, 2, false},
  };
  uint32_t caller = 500;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++caller;
    // Sets what the recorder answers when the client asks whether the console is speaking.
    h_.rec().set_speaking(row.speaking);
    log_->clear();
    const size_t notified = h_.rec().events("user_called_notify").size();
    const size_t sent = h_.peer().count(ApiClient::k_cmd_called_user_action);
    ASSERT_TRUE(h_.peer().push(1026, 0, peer_msg::user_called_notify(caller, "10.0.0.5", row.port)));
    ASSERT_TRUE(h_.peer().wait_for_count(ApiClient::k_cmd_called_user_action, sent + 1,
                                         test_timeout(3000)));
    // The action request reaching the peer does not mean the console signal was handled. The
    // barrier makes the event count final.
    h_.barrier();
    const auto act = requests_of<CalledUserActionReq>(h_.peer(), ApiClient::k_cmd_called_user_action).back();
    EXPECT_EQ(act.uin(), caller);
    EXPECT_EQ(act.action(), row.action);
    const auto events = h_.rec().events("user_called_notify");
    // Only the accepted row adds a notify event.
    EXPECT_EQ(events.size(), notified + (row.notified ? 1 : 0));
    if (row.notified) {
      EXPECT_EQ(events.back().a, caller);
      EXPECT_EQ(events.back().addr, "10.0.0.5:20088");
    }
    EXPECT_EQ(log_->has(LogLevel::Error,
                        "ApiClient: process user called push req failed, current is speaking"),
              row.speaking);
  }
  // The answer leaves before the console hears of the call.
  const auto all = h_.rec().events();
  // The first event of the whole test is a speaking query, not a notify.
  EXPECT_EQ(all.front().name, "query_speaking");
}

// Status 3 (hangup) and status 2 (accept) both reach the console, with the flag set only for
// accept. Only the accepted push gets a 1031 reply, carrying its seq 42.
TEST_F(ApiClientOps, CalleeAnswerIsRepliedOnlyWhenAccepted) {
  ASSERT_TRUE(h_.peer().push(1030, 0, peer_msg::notify_user_status(77, 3, 41)));
  ASSERT_TRUE(h_.peer().push(1030, 0, peer_msg::notify_user_status(78, 2, 42)));
  ASSERT_TRUE(h_.rec().wait_for("pushed_user_status", 2, 3000));
  ASSERT_TRUE(h_.peer().wait_for_count(1031, 1, test_timeout(3000)));
  h_.barrier();
  const auto ev = h_.rec().events("pushed_user_status");
  EXPECT_FALSE(ev[0].flag);
  EXPECT_TRUE(ev[1].flag);
  const auto replies = requests_of<NotifyUserStatusRep>(h_.peer(), 1031);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0].seq(), 42u);
  EXPECT_EQ(replies[0].uin(), kOwnUin);
  EXPECT_EQ(replies[0].ret(), 0u);
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: process pushed user status req, uni: 77, status: hangup"));
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: process pushed user status req, uni: 78, status: accept"));
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: send pushed user status rsp, req_seq: 42"));
}

// One temp group notify case: the caller's uin, whether the console is speaking, and the action
// expected.
struct GroupNotifyRow {
  const char* name;
  uint32_t caller;
  bool speaking;
  int action;  // 0: no CalledGroupUserActionReq
};

// The responder echoes the gid and action of each request, so the result can be matched to the
// row.
TEST_F(ApiClientOps, TempGroupNotifyIsAcceptedOnlyForOwnCalls) {
  h_.peer().set_rule(ApiClient::k_cmd_called_group_user_action,
                     PeerRule::answer([](const PeerPacket& req) {
                       CalledGroupUserActionReq m;
                       req.parse(&m);
                       return peer_msg::called_group_user_action_rsp(m.gid(), m.action(),
                                                                     "10.0.0.6", 33000);
                     }));
  // An own call while free is accepted with action 1 and gives a result signal. While speaking, no
  // action is sent. A call from someone else is refused with action 2 and a warning.
  const GroupNotifyRow rows[] = {
      {"own call", kOwnUin, false, 1},
      {"own call while speaking", kOwnUin, true, 0},
      {"someone else's call", 42, false, 2},
  };
  uint32_t gid = 900;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++gid;
    h_.rec().set_speaking(row.speaking);
    log_->clear();
    const size_t acts = h_.peer().count(ApiClient::k_cmd_called_group_user_action);
    const size_t results = h_.rec().events("temp_group_call_result").size();
    const size_t replies = h_.peer().count(1859);
    // The push seq is 70 + gid, so every row's 1859 reply can be checked against its own numbers.
    ASSERT_TRUE(h_.peer().push(1858, 0, peer_msg::user_called_group_notify(gid, 70 + gid, row.caller, "1001;42")));
    // Every notify is answered on 1859, whatever the action.
    ASSERT_TRUE(h_.peer().wait_for_count(1859, replies + 1, test_timeout(3000)));
    if (row.action == 1) {
      ASSERT_TRUE(h_.rec().wait_for("temp_group_call_result", results + 1, 3000));
    }
    h_.barrier();

    const auto rep = requests_of<UserCalledGroupNotifyRep>(h_.peer(), 1859).back();
    EXPECT_EQ(rep.uid(), kOwnUin);
    EXPECT_EQ(rep.seq(), 70 + gid);
    EXPECT_EQ(rep.gid(), gid);
    const auto sent = requests_of<CalledGroupUserActionReq>(h_.peer(), ApiClient::k_cmd_called_group_user_action);
    ASSERT_EQ(sent.size(), acts + (row.action != 0 ? 1 : 0));
    if (row.action != 0) {
      EXPECT_EQ(sent.back().action(), static_cast<uint32_t>(row.action));
      EXPECT_EQ(sent.back().uin(), row.caller);
      EXPECT_EQ(sent.back().gid(), gid);
    }
    const auto res = h_.rec().events("temp_group_call_result");
    ASSERT_EQ(res.size(), results + (row.action == 1 ? 1 : 0));
    if (row.action == 1) {
      EXPECT_TRUE(res.back().flag);
      EXPECT_EQ(res.back().a, gid);
      EXPECT_EQ(res.back().addr, "10.0.0.6:33000");
      EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: process user called tmp group notify req, accept it"));
      EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: user called group notify req, meida_addr: 10.0.0.6:33000, t-gid: " + std::to_string(gid)));
    }
    EXPECT_EQ(log_->has(LogLevel::Warn, "ApiClient: console cannot accept temp group call"), row.action == 2);
  }
}

// One group status push and the (uin, status) signals it must produce, in order.
struct GroupStatusRow {
  const char* name;
  std::string payload;
  std::vector<std::pair<uint32_t, uint32_t>> signals;
};

// Builds the push by hand, so the declared count and each item's iLen can disagree with the items
// and buffers actually present.
std::string with_cmd_buf(uint32_t seq, uint32_t count, const std::vector<std::pair<std::string, uint32_t>>& items) {
  PushGroupUserStatusReq req;
  req.set_seq(seq);
  req.mutable_userstatus()->set_count(count);
  for (const auto& it : items) {
    CmdItem* item = req.mutable_userstatus()->add_list();
    item->set_cmdid(1);
    item->mutable_cmdbuf()->set_buffer(it.first);
    item->mutable_cmdbuf()->set_ilen(it.second);
  }
  return req.SerializeAsString();
}

// One serialized status item, always for gid 5 with seq 1.
std::string status_bytes(uint32_t uin, uint32_t status) {
  NotifyGroupUserStatusReq s;
  s.set_uin(uin);
  s.set_status(status);
  s.set_gid(5);
  s.set_seq(1);
  return s.SerializeAsString();
}

// The walk stops at the smaller of count and the number of items. Count 3 over two items gives
// two, and count 0 gives none. An iLen past the buffer still parses the whole buffer. An iLen of 2
// keeps only the uin, so the status reads 0. An unparsable item still signals (0, 0) and the walk
// goes on.
TEST_F(ApiClientOps, GroupUserStatusListIsWalkedWithinCountAndBuffer) {
  const std::string a = status_bytes(40, 1);
  const std::string b = status_bytes(41, 0);
  const uint32_t alen = static_cast<uint32_t>(a.size());
  const GroupStatusRow rows[] = {
      {"two items", peer_msg::push_group_user_status(60, {{40, 1, 5, 1}, {41, 0, 5, 1}}),
       {{40, 1}, {41, 0}}},
      {"Count above the items", peer_msg::push_group_user_status(61, {{40, 1, 5, 1}, {41, 0, 5, 1}}, 3),
       {{40, 1}, {41, 0}}},
      {"Count below the items", peer_msg::push_group_user_status(62, {{40, 1, 5, 1}, {41, 0, 5, 1}}, -1),
       {{40, 1}}},
      {"Count 0", with_cmd_buf(63, 0, {{a, alen}}), {}},
      {"iLen beyond the buffer", with_cmd_buf(64, 2, {{a, alen + 1000}, {b, 0xffffffffu}}),
       {{40, 1}, {41, 0}}},
      {"iLen cuts the buffer after uin", with_cmd_buf(65, 1, {{a, 2}}), {{40, 0}}},
      {"garbage item", with_cmd_buf(66, 2, {{std::string("\xff\xff", 2), 2}, {b, 100}}),
       {{0, 0}, {41, 0}}},
  };
  // Each row's push uses seq 60 up to 66, and its 1863 reply must echo it.
  uint32_t seq = 60;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The counts before the push let each row check only its own signals and reply.
    const size_t before = h_.rec().events("group_user_status").size();
    const size_t replies = h_.peer().count(1863);
    ASSERT_TRUE(h_.peer().push(1862, 0, row.payload));
    ASSERT_TRUE(h_.peer().wait_for_count(1863, replies + 1, test_timeout(3000)));
    h_.barrier();
    const auto ev = h_.rec().events("group_user_status");
    std::vector<std::pair<uint32_t, uint32_t>> got;
    for (size_t i = before; i < ev.size(); ++i) got.emplace_back(ev[i].a, ev[i].b);
    EXPECT_EQ(got, row.signals);
    const auto rep = requests_of<PushGroupUserStatusRep>(h_.peer(), 1863).back();
    EXPECT_EQ(rep.seq(), seq);
    EXPECT_EQ(rep.uin(), kOwnUin);
    ++seq;
  }
}

// An SOS push (2082) is answered on 2083 and signalled to the console. 4000000000 is above the
// signed 32-bit range, so it must come through as unsigned.
TEST_F(ApiClientOps, SosIsAnsweredThenSignalled) {
  ASSERT_TRUE(h_.peer().push(2082, 0, peer_msg::sos_recv(66, "driver", 3, 4, 4000000000u)));
  ASSERT_TRUE(h_.rec().wait_for("sosrecv", 1, 3000));
  ASSERT_TRUE(h_.peer().wait_for_count(2083, 1, test_timeout(3000)));
  const auto e = h_.rec().events("sosrecv")[0];
  EXPECT_EQ(e.a, 4000000000u);
  EXPECT_EQ(e.b, 66u);
  EXPECT_EQ(e.c, 3u);
  EXPECT_EQ(e.d, 4u);
  SosRecvResponse rsp;
  ASSERT_TRUE(h_.peer().received(2083)[0].parse(&rsp));
  EXPECT_EQ(rsp.recvuin(), kOwnUin);
  EXPECT_EQ(rsp.baseresponse().errmsg().string(), "0");
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: process sosrecv req, senduin: 66"));
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: send sos rsp, recvuin: 1001"));
}

// A proxy push is answered with the same command and the same header seq 7, and the payload is
// "hello world".
TEST_F(ApiClientOps, ProxyIsEchoedWithHelloWorldAndItsSeq) {
  ASSERT_TRUE(h_.peer().push(2304, 7, std::string("ping\n[error] forged")));
  ASSERT_TRUE(h_.peer().wait_for_count(2304, 1, test_timeout(3000)));
  const auto rep = h_.peer().received(2304)[0];
  EXPECT_EQ(rep.header.seq, 7u);
  // The header's packet_len must be 27.
  EXPECT_EQ(rep.header.packet_len, 27u);
  EXPECT_EQ(rep.payload, "hello world");
  // The pushed bytes are logged, with control bytes escaped.
  EXPECT_TRUE(log_->has(LogLevel::Info, "ApiClient: process proxyping\\x0a[error] forged"));
}

}  // namespace
}  // namespace ptt
