// The simulator's pure parts: scenario checks, path and file helpers, and the signalling
// server driven with datagrams and chosen times against a recording host.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http_front.h"
#include "ptt/protocal_msg.pb.h"
#include "scenario.h"
#include "server_messages.h"
#include "signalling_server.h"

namespace ptt {
namespace sim {
namespace {

// The smallest scenario that parses: one account in group 5, group 5 holding member 7, and member
// 7 itself; `with` and the "minimal" row build on it.
const char* const kMinimal =
    R"({"accounts":[{"account":"d","password":"p","uin":1,"name":"D","groups":[5]}],
        "groups":[{"id":5,"name":"g","members":[7]}],
        "members":[{"uin":7,"name":"m"}]})";

// One table case: a name for the failure trace, the scenario text, and the text the error message
// must begin with.
struct ScenarioRow {
  const char* name;
  std::string text;
  const char* error;  // "" when it parses
};

// Adds one top-level key to kMinimal by dropping its closing brace, so with(R"("seed":1)") yields
// the minimal scenario followed by ,"seed":1}; this works only while kMinimal ends exactly in '}'.
std::string with(const std::string& key_and_value) {
  std::string s = kMinimal;
  return s.substr(0, s.size() - 1) + "," + key_and_value + "}";
}

// Group 5 lists no members here, so the members array can be varied freely without the group
// naming a uin that the array lacks.
std::string with_members(const std::string& members) {
  return R"({"accounts":[{"account":"d","password":"p","uin":1,"name":"D","groups":[5]}],
             "groups":[{"id":5,"name":"g","members":[]}],"members":)" + members + "}";
}

TEST(SimScenario, RejectsWhatItDoesNotUnderstand) {
  const ScenarioRow rows[] = {
      {"minimal", kMinimal, ""},
      {"not json", "{", "scenario is not JSON"},
      {"no accounts", R"({"groups":[]})", "scenario has no accounts"},
      {"unknown group", R"({"accounts":[{"account":"d","password":"p","uin":1,"name":"D","groups":[9]}]})",
       "scenario account d names unknown group 9"},
      {"member twice", with_members(R"([{"uin":7,"name":"m"},{"uin":7,"name":"n"}])"),
       "scenario uses uin 7 twice"},
      {"bad answer", with_members(R"([{"uin":7,"name":"m","answer":"maybe"}])"),
       "scenario.members[0].answer is not accept, refuse or ignore"},
      {"sos first alone", with_members(R"([{"uin":7,"name":"m","sos_first_ms":5}])"),
       "scenario.members[0] has sos_first_ms without sos_every_ms"},
      {"sos flood", with_members(R"([{"uin":7,"name":"m","sos_every_ms":10}])"),
       "scenario.members[0] has sos_every_ms below 1000"},
      {"sos position", with_members(R"([{"uin":7,"name":"m","sos_every_ms":1000,"sos_lat":-1}])"),
       "scenario.members[0].sos_lat is not a whole number"},
      {"negative port", with(R"("http_port":-1)"), "scenario.http_port is not a whole number"},
      {"voice path", with(R"("voice_messages":[{"id":"a","group":5,"sender":7,"time":1,"file":"../x.silk"}])"),
       "scenario.voice_messages[0].file must be a plain name ending in .silk"},
      {"update mode", with(R"("update":{"mode":"always"})"), "scenario.update.mode is not none"},
      {"duplicate key", R"({"seed":1,"seed":2})", "scenario is not JSON"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Scenario s;
    std::string error;
    // Parsing must succeed exactly when the expected error is empty.
    EXPECT_EQ(parse_scenario(row.text, &s, &error), std::string(row.error).empty());
    // rfind(prefix, 0) == 0 means the error starts with the expected text; for the "minimal" row
    // the empty prefix always matches, so only the line above checks that row.
    EXPECT_EQ(error.rfind(row.error, 0), 0u) << error;
  }
}

TEST(SimScenario, TheShippedScenarioParses) {
  Scenario s;
  std::string error;
  // POC_SIM_SOURCE_DIR is a string literal joined to the file name at compile time; the ASSERTs
  // stop the test before any dereference of a null account below.
  ASSERT_TRUE(load_scenario(POC_SIM_SOURCE_DIR "/default_scenario.json", &s, &error)) << error;
  ASSERT_NE(s.account_by_name("dispatcher"), nullptr);
  EXPECT_EQ(s.account_by_name("dispatcher")->uin, 10001u);
  EXPECT_EQ(s.account_by_name("dispatcher")->password, "1234");
  EXPECT_EQ(s.members.front().uin, 20001u);
  // The run's periodic SOS: one member, first after a minute, then every three.
  int senders = 0;
  // A zero sos_every_ms marks a member with no periodic SOS, so only senders are checked and
  // counted.
  for (const auto& m : s.members) {
    if (m.sos_every_ms == 0) continue;
    ++senders;
    EXPECT_EQ(m.sos_first_ms, 60000);
    EXPECT_EQ(m.sos_every_ms, 180000);
    EXPECT_NE(m.sos_lat, 0u);
  }
  EXPECT_EQ(senders, 1);
}

TEST(SimHttp, PathsTypesAndFiles) {
  // Only plain relative names with single forward slashes pass; empty, absolute, "." or ".."
  // segments, doubled or trailing slashes, backslashes and newlines are refused.
  const std::pair<const char*, bool> paths[] = {
      {"index.html", true}, {"img/a.png", true}, {"", false}, {"/etc/passwd", false},
      {"../x", false}, {"a/../b", false}, {"a//b", false}, {"./a", false}, {"a/", false},
      {"a\\b", false}, {"a\nb", false}, {"..", false}};
  for (const auto& p : paths) {
    SCOPED_TRACE(p.first);
    EXPECT_EQ(is_safe_relative_path(p.first), p.second);
  }
  EXPECT_STREQ(content_type_for("a.js"), "text/javascript; charset=utf-8");
  EXPECT_STREQ(content_type_for("x/y.mp3"), "audio/mpeg");
  EXPECT_EQ(content_type_for("a.txt"), nullptr);
  // A dot in a folder name is not taken as the file's extension.
  EXPECT_EQ(content_type_for("a.d/file"), nullptr);
  // The published SHA-256 test vector for "abc", expected as lowercase hex.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");

  // A header line followed by three identical blocks; the expected 60 ms works out to 20 ms for
  // each complete block.
  std::string silk = "#!SILK\n";
  for (int i = 0; i < 3; ++i) silk += std::string("\x00\x02\x00\x00\x00\x00", 6) + "xy";
  EXPECT_EQ(silk_duration_ms(silk), 60);
  // Two trailing bytes that do not form a whole block leave the duration at 60.
  EXPECT_EQ(silk_duration_ms(silk + std::string("\x00\x09", 2)), 60);  // cut block ignored
  EXPECT_EQ(silk_duration_ms("#!AMR\n"), -1);
}

// A host that records what the server asks of the rest of the simulator.
class RecordingHost : public SignallingHost {
 public:
  SocketAddress group_media(uint32_t gid) override {
    return gid == 5 ? SocketAddress("127.0.0.1", 4005) : SocketAddress();
  }
  // Each call returns the next port, 5001, 5002 and so on, so the tests can tell opened addresses
  // apart and count them.
  SocketAddress open_media(const std::string&) override {
    ++opened;
    return SocketAddress("127.0.0.1", static_cast<uint16_t>(5000 + opened));
  }
  void close_media(const SocketAddress&) override { ++closed; }
  // Members are uins 7 to 9; member_status reports 9 as 0 and the rest as 1, which the call test
  // uses as its offline case.
  bool is_member(uint32_t uin) const override { return uin >= 7 && uin < 10; }
  uint32_t member_status(uint32_t uin) const override { return uin == 9 ? 0 : 1; }
  // Only consoles 1 and 2 belong to a group, and that group is 5.
  std::vector<uint32_t> account_groups(uint32_t uin) const override {
    return uin == 1 || uin == 2 ? std::vector<uint32_t>{5} : std::vector<uint32_t>();
  }
  std::string group_name(uint32_t) const override { return "g5"; }
  uint32_t group_size(uint32_t) const override { return 3; }
  bool member_in_group(uint32_t m, uint32_t gid) const override { return gid == 5 && m == 7; }
  // Records each call as a (member, caller) pair so the tests can check who rang whom.
  void on_member_called(uint32_t member, uint32_t caller, const SocketAddress&) override {
    called.push_back({member, caller});
  }
  void on_member_call_connected(uint32_t, uint32_t, const SocketAddress&) override {}
  void on_member_call_ended(uint32_t member, uint32_t) override { ended.push_back(member); }
  void on_member_temp_call(uint32_t member, uint32_t, const SocketAddress&) override {
    temp.push_back(member);
  }
  void on_member_temp_call_closed(uint32_t, uint32_t) override {}

  int opened = 0;
  int closed = 0;
  std::vector<std::pair<uint32_t, uint32_t>> called;
  std::vector<uint32_t> ended;
  std::vector<uint32_t> temp;
};

// One datagram the server sent: its parsed header, the bytes after the 16-byte header, and the
// destination as text.
struct Sent {
  MmHeader header;
  std::string payload;
  std::string to;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest()
      : server_(&host_, [this](const std::string& bytes, const SocketAddress& to) {
          Sent s;
          // Each outgoing frame must have a header that peek_frame accepts; otherwise the test
          // fails here.
          EXPECT_TRUE(server_msg::peek_frame(bytes.data(), bytes.size(), &s.header));
          // The header takes the first 16 bytes, so what remains is the protobuf payload.
          s.payload = bytes.substr(16);
          s.to = to.to_string();
          sent_.push_back(s);
        }, 1) {}

  static BaseRequest base(uint32_t uin, const std::string& key) {
    BaseRequest b;
    b.set_sessionkey(key);
    b.set_uin(uin);
    b.set_deviceid(1);
    b.mutable_clientversion()->set_string("1");
    b.set_devicetype("0");
    return b;
  }
  // Logs uin in from addr and returns its key.
  std::string login(uint32_t uin, const SocketAddress& addr, int64_t now = 0) {
    // A ping carrying session key "0" logs the uin in; the reply uses cmd 18 with ret 1, and the
    // new session key arrives in errmsg.
    PingRequest p;
    *p.mutable_baserequest() = base(uin, "0");
    p.mutable_currentsynckey()->set_ilen(1);
    p.mutable_currentsynckey()->set_buffer("1");
    send(17, 0, p.SerializeAsString(), addr, now);
    PingResponse rsp;
    EXPECT_TRUE(rsp.ParseFromString(last(18).payload));
    EXPECT_EQ(rsp.baseresponse().ret(), 1);
    return rsp.baseresponse().errmsg().string();
  }
  // Frames the payload with cmd and seq and hands it to the server as though it came from `from`
  // at time `now`.
  void send(uint32_t cmd, uint32_t seq, const std::string& payload, const SocketAddress& from,
            int64_t now = 0) {
    const std::string bytes = MmHeader::frame(cmd, seq, payload);
    server_.on_datagram(bytes.data(), bytes.size(), from, now);
  }
  // Returns the newest datagram with that cmd, or an empty Sent when there is none, whose payload
  // then parses as an empty message.
  Sent last(uint32_t cmd) const {
    for (auto it = sent_.rbegin(); it != sent_.rend(); ++it) {
      if (it->header.cmd == cmd) return *it;
    }
    return Sent();
  }
  size_t count(uint32_t cmd) const {
    size_t n = 0;
    for (const auto& s : sent_) n += s.header.cmd == cmd ? 1 : 0;
    return n;
  }

  // host_ and sent_ are declared before server_, so both exist before the server takes their
  // address and the callback, and both outlive it.
  RecordingHost host_;
  std::vector<Sent> sent_;
  SignallingServer server_;
  // Two console addresses, so a test can tell which console a reply went to.
  const SocketAddress a_{"127.0.0.1", 40001};
  const SocketAddress b_{"127.0.0.1", 40002};
};

TEST_F(ServerTest, GroupEntryNeedsTheSessionKeyAndMembership) {
  const std::string key = login(1, a_);
  GroupUserActionReq enter;
  *enter.mutable_baserequest() = base(1, "wrong");
  enter.set_cmd(3);
  enter.set_groupid(5);
  send(20, 9, enter.SerializeAsString(), a_);
  EXPECT_EQ(count(20), 0u);
  EXPECT_EQ(server_.counters().dropped_no_session, 1u);

  *enter.mutable_baserequest() = base(1, key);
  // With the right key the reply echoes seq 10 and carries group 5's media address from the host.
  send(20, 10, enter.SerializeAsString(), a_);
  GroupUserActionRep rep;
  ASSERT_TRUE(rep.ParseFromString(last(20).payload));
  EXPECT_EQ(last(20).header.seq, 10u);
  EXPECT_EQ(rep.cmd(), 3u);
  EXPECT_EQ(server_msg::media_ip_text(rep.mediaip()), "127.0.0.1");
  EXPECT_EQ(rep.mediaport(), 4005u);

  enter.set_groupid(6);  // not the account's
  send(20, 11, enter.SerializeAsString(), a_);
  ASSERT_TRUE(rep.ParseFromString(last(20).payload));
  EXPECT_EQ(rep.mediaport(), 0u);
  EXPECT_EQ(rep.baseresponse().ret(), -1);
}

TEST_F(ServerTest, MalformedAndUnknownDatagramsAreDropped) {
  const std::string key = login(1, a_);
  const size_t before = sent_.size();
  // Twelve bytes, shorter than the 16-byte header, so it cannot be framed.
  const std::string short_frame("\x00\x00\x00\x10\x00\x10\x00\x01\x00\x00\x00\x11", 12);
  server_.on_datagram(short_frame.data(), short_frame.size(), a_, 0);
  send(517, 3, "\xff\xff\xff", a_);       // not a message
  send(517, 3, "", a_);                   // empty payload
  send(4242, 3, "abc", a_);               // unknown command
  GetGroupInfoReq partial;                // required GroupId missing
  *partial.mutable_baserequest() = base(1, key);
  send(517, 4, partial.SerializePartialAsString(), a_);
  // None of the five bad datagrams gets a reply; the counters expect four to be counted as
  // malformed and one as carrying no session.
  EXPECT_EQ(sent_.size(), before);
  EXPECT_EQ(server_.counters().dropped_malformed, 4u);
  EXPECT_EQ(server_.counters().dropped_no_session, 1u);  // the bytes carry no session key
}

TEST_F(ServerTest, ASecondLoginPushesTheFirstOut) {
  const std::string key_a = login(1, a_);
  // The same uin logs in again from b_ at time 10 and gets a different key.
  const std::string key_b = login(1, b_, 10);
  EXPECT_NE(key_a, key_b);
  PingResponse rsp;
  ASSERT_TRUE(rsp.ParseFromString(last(18).payload));
  // The push-out to a_ must go out just before b_'s login reply, so it sits second from last.
  const Sent pushed_out = sent_[sent_.size() - 2];
  EXPECT_EQ(pushed_out.to, a_.to_string());
  ASSERT_TRUE(rsp.ParseFromString(pushed_out.payload));
  EXPECT_EQ(rsp.baseresponse().ret(), -4);
  // The old console keeps pinging with its key and keeps hearing -4.
  PingRequest p;
  *p.mutable_baserequest() = base(1, key_a);
  p.mutable_currentsynckey()->set_ilen(1);
  // The old key from a_ at time 20 still hears -4, and the live session stays at b_.
  send(17, 0, p.SerializeAsString(), a_, 20);
  ASSERT_TRUE(rsp.ParseFromString(last(18).payload));
  EXPECT_EQ(rsp.baseresponse().ret(), -4);
  EXPECT_EQ(server_.live_session(1)->addr, b_);
}

TEST_F(ServerTest, PushesRepeatUntilAcknowledged) {
  login(1, a_);
  // With one console logged in, push_sos is expected to return 1.
  ASSERT_EQ(server_.push_sos(7, "m", 1, 2, 3, 0, 0), 1u);
  // The push sent at time 0 repeats at 1000 ms, so one send has gone out by 999 and two by 1000.
  server_.tick(999);
  EXPECT_EQ(count(2082), 1u);
  server_.tick(1000);
  EXPECT_EQ(count(2082), 2u);
  SosRecvResponse ack;
  ack.mutable_baseresponse()->set_ret(0);
  ack.mutable_baseresponse()->mutable_errmsg()->set_string("0");
  ack.set_recvuin(1);
  // The acknowledgement (cmd 2083) at 1100 stops the repeats, so nothing more goes out by 5000.
  send(2083, 0, ack.SerializeAsString(), a_, 1100);
  server_.tick(5000);
  EXPECT_EQ(count(2082), 2u);
  EXPECT_EQ(server_.counters().acks, 1u);

  // Unanswered: three repeats, then given up.
  ASSERT_EQ(server_.push_sos(7, "m", 1, 2, 3, 0, 6000), 1u);
  // Ticking every 100 ms from 6000 to 12000 yields the first send plus three repeats, four in all,
  // and then one timeout.
  for (int64_t t = 6000; t <= 12000; t += 100) server_.tick(t);
  EXPECT_EQ(count(2082), 2u + 4u);
  EXPECT_EQ(server_.counters().push_timeouts, 1u);
}

TEST_F(ServerTest, CallsToMembersOfflineOrBusyAreRefused) {
  const std::string key = login(1, a_);
  const std::string key2 = login(2, b_);
  struct Row { uint32_t caller; uint32_t callee; bool media; };
  // The order matters: 1 calling 7 makes 7 busy, so the later call from 2 to 7 is refused.
  const Row rows[] = {{1, 9, false} /* offline member */, {1, 1, false} /* itself */,
                      {1, 7, true}, {2, 7, false} /* busy now */, {1, 3, false} /* nobody */};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.callee);
    CallUserReq req;
    *req.mutable_baserequest() = base(row.caller, row.caller == 1 ? key : key2);
    req.set_uin(row.callee);
    // A seq of 100 plus the callee keeps each row's request distinct.
    send(1024, 100 + row.callee, req.SerializeAsString(), row.caller == 1 ? a_ : b_);
    CallUserRep rep;
    ASSERT_TRUE(rep.ParseFromString(last(1024).payload));
    EXPECT_EQ(rep.mediaport() != 0, row.media);
  }
  ASSERT_EQ(host_.called.size(), 1u);
  EXPECT_EQ(host_.called[0], std::make_pair(7u, 1u));
  // The member accepts: the caller learns it with status 2.
  server_.member_answers(7, 1, true, 0);
  NotifyUserStatusReq notify;
  ASSERT_TRUE(notify.ParseFromString(last(1030).payload));
  EXPECT_EQ(notify.uin(), 7u);
  EXPECT_EQ(notify.status(), 2u);
  // The console hangs up: the member stops, the media address is closed.
  CalledUserActionReq hang;
  *hang.mutable_baserequest() = base(1, key);
  hang.set_uin(7);
  hang.set_action(2);
  // Action 2 on cmd 1028 ends the call: the host hears of it, its media address is closed once,
  // and no call is left.
  send(1028, 200, hang.SerializeAsString(), a_);
  EXPECT_EQ(host_.ended, std::vector<uint32_t>{7});
  EXPECT_EQ(host_.closed, 1);
  EXPECT_TRUE(server_.calls().empty());
}

TEST_F(ServerTest, TemporaryGroupCallNotifiesConsolesAndMembers) {
  const std::string key = login(1, a_);
  login(2, b_);
  CallGroupUserReq req;
  *req.mutable_baserequest() = base(1, key);
  // Of "1;7;2;x;7;-3" the reply keeps only "1;7;2", dropping the non-number, the repeated 7 and
  // the negative entry; only 7 is a member, so only 7 reaches the host.
  req.mutable_calleds()->set_string("1;7;2;x;7;-3");
  send(1856, 50, req.SerializeAsString(), a_);
  CallGroupUserRep rep;
  ASSERT_TRUE(rep.ParseFromString(last(1856).payload));
  EXPECT_EQ(rep.gid(), SignallingServer::kFirstTempGroup);
  EXPECT_EQ(rep.uins().string(), "1;7;2");
  EXPECT_EQ(host_.temp, std::vector<uint32_t>{7});
  // Both consoles get the notify, the caller included (it accepts its own group).
  size_t notified_a = 0, notified_b = 0;
  // Counts the cmd 1858 notifies sent to each console.
  for (const auto& s : sent_) {
    if (s.header.cmd != 1858) continue;
    notified_a += s.to == a_.to_string();
    notified_b += s.to == b_.to_string();
  }
  EXPECT_EQ(notified_a, 1u);
  EXPECT_EQ(notified_b, 1u);
  CalledGroupUserActionReq accept;
  *accept.mutable_baserequest() = base(1, key);
  accept.set_uin(1);
  accept.set_action(1);
  accept.set_gid(rep.gid());
  // Accepting with action 1 on cmd 1860 returns the same media port that the group call reply
  // carried.
  send(1860, 51, accept.SerializeAsString(), a_);
  CalledGroupUserActionRep joined;
  ASSERT_TRUE(joined.ParseFromString(last(1860).payload));
  EXPECT_EQ(joined.mediaport(), rep.mediaport());
  UserCloseGroupCallReq close;
  *close.mutable_baserequest() = base(1, key);
  close.set_gid(rep.gid());
  // Closing the group (cmd 1872) removes it and closes its media address once.
  send(1872, 52, close.SerializeAsString(), a_);
  EXPECT_TRUE(server_.temp_groups().empty());
  EXPECT_EQ(host_.closed, 1);
}

TEST_F(ServerTest, SilenceAndIdleSessions) {
  login(1, a_);
  // Until time 5000 the server answers nothing: the ping at 100 gets no reply and counts as
  // impaired.
  server_.set_silent_until(5000);
  const size_t before = sent_.size();
  PingRequest p;
  *p.mutable_baserequest() = base(1, "0");
  p.mutable_currentsynckey()->set_ilen(1);
  send(17, 0, p.SerializeAsString(), b_, 100);
  EXPECT_EQ(sent_.size(), before);
  EXPECT_EQ(server_.counters().dropped_impaired, 1u);
  // Console 1 has not pinged since logging in at time 0, so a tick just past the session timeout
  // removes its session.
  server_.tick(SignallingServer::kSessionTimeoutMs + 1);
  EXPECT_TRUE(server_.sessions().empty());
}

}  // namespace
}  // namespace sim
}  // namespace ptt
