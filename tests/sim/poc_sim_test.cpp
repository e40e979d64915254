// poc-sim as a black box: the headless console (pttcli) and plain HTTP and UDP clients against
// the simulator on a loopback address of each test's own (signalling is always port 22346).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>
#include <json/json.h>

#include <filesystem>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "sim_processes.h"
#include "temp_dir.h"

namespace ptt {
namespace test {
namespace {

// The console sends speech_4; member 20001's burst is expected to follow speech_1, as the
// correlations in the first test show.
const std::string kSpeech1 = std::string(POC_SIM_SPEECH_DIR) + "/speech_1.wav";
const std::string kSpeech4 = std::string(POC_SIM_SPEECH_DIR) + "/speech_4.wav";

// Parse failures are ignored. The result is then a null value, whose lookups give empty members
// and zero numbers, so a bad body makes assertions fail rather than throw.
Json::Value parse_json(const std::string& text) {
  Json::Value v;
  Json::Reader().parse(text, v);
  return v;
}

// The pointer points into state and is valid only while state lives; it is null when no member has
// that uin.
const Json::Value* member_of(const Json::Value& state, uint32_t uin) {
  for (const auto& m : state["members"]) {
    if (m["uin"].asUInt() == uin) return &m;
  }
  return nullptr;
}

// What member heard from talker: packets (0 when nothing).
uint64_t heard_packets(const Json::Value& state, uint32_t member, uint32_t talker) {
  const Json::Value* m = member_of(state, member);
  if (m == nullptr) return 0;
  // The first entry for that talker wins; a member without one reports 0, the same as an unknown
  // member.
  for (const auto& h : (*m)["heard"]) {
    if (h["from"].asUInt() == talker) return h["packets"].asUInt64();
  }
  return 0;
}

// Listens are plain strings such as "call 10001" or "temp 900001".
bool has_listen(const Json::Value& state, uint32_t member, const std::string& key) {
  const Json::Value* m = member_of(state, member);
  if (m == nullptr) return false;
  for (const auto& l : (*m)["listens"]) {
    if (l.asString() == key) return true;
  }
  return false;
}

// Builds the exact line the console prints, because expect() compares text. The name goes through
// the JSON writer with no indentation and UTF-8 kept, so the quotes in "Équipe \"Bravo\" <3>" are
// escaped while Chinese and accented letters stay as they are.
std::string enter_line(const std::string& name, uint32_t gid) {
  Json::StreamWriterBuilder w;
  w["indentation"] = "";
  w["emitUTF8"] = true;
  return "{\"event\":\"enter_group_result\",\"group_name\":" + Json::writeString(w, Json::Value(name)) +
         ",\"group_id\":" + std::to_string(gid) + "}";
}

// id is the listen: the group id, or 0 for a call, as the tests below show. Status 1 marks the
// start of talking and 0 its end.
std::string speaker(uint32_t id, uint32_t uid, uint32_t status) {
  return "{\"event\":\"speaker_status\",\"id\":" + std::to_string(id) + ",\"uid\":" +
         std::to_string(uid) + ",\"status\":" + std::to_string(status) + "}";
}

// Everything the console has printed, joined for failure messages.
std::string all_lines(CliProcess& cli) {
  std::string out;
  for (const auto& l : cli.io().lines()) out += l + "\n";
  return out;
}

// The tests below pair kind 2 with calls and kind 3 with status pushes.
std::string user_status(uint32_t id, uint32_t kind, uint32_t status) {
  return "{\"event\":\"user_status\",\"id\":" + std::to_string(id) + ",\"kind\":" +
         std::to_string(kind) + ",\"status\":" + std::to_string(status) + "}";
}

// A simulator and its folder; the console logs in as the dispatcher into group 1.
struct Fixture {
  // dir is declared before sim, so it is built first and its path exists when sim starts in it;
  // destruction runs in reverse, sim before dir.
  explicit Fixture(const std::string& ip, const std::vector<std::string>& extra = {})
      : sim(dir.path(), ip, extra) {}
  TempDir dir;
  SimProcess sim;
};

TEST(PocSim, ConsoleHearsAMemberAndIsHeardByOne) {
  Fixture f("127.0.13.1");
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  TempDir cli_dir;
  // The console reads its microphone from speech_4 and writes what it plays to out.wav.
  CliProcess cli(cli_dir.path(), "file:" + kSpeech4, "file:" + cli_dir.file("out.wav"));
  // init takes the simulator address, the console's uin and the group to enter.
  cli.send("init 127.0.13.1 10001 1");
  ASSERT_TRUE(cli.expect(enter_line("Alpha Team", 1)));
  // Also waits for the simulator's own view, so the talk below finds the console in the group.
  ASSERT_TRUE(f.sim.wait_state([](const Json::Value& s) {
    return s["sessions"].size() == 1 && s["sessions"][0]["groups"].size() == 1;
  }));

  // A member's burst reaches the console; what it plays follows the member's speech.
  ASSERT_TRUE(f.sim.control("/sim/talk", "{\"member\":20001,\"group\":1}"));
  EXPECT_TRUE(cli.expect(speaker(1, 20001, 1)));
  // Allows 20 s for the burst to end, longer than the default wait.
  EXPECT_TRUE(cli.expect(speaker(1, 20001, 0), 20000));
  // The played sound follows this member's speech, not another clip.
  const double own = envelope_correlation(kSpeech1, cli_dir.file("out.wav"));
  const double other = envelope_correlation(kSpeech4, cli_dir.file("out.wav"));
  EXPECT_GT(own, 0.6);
  // own must beat other by 0.15, so matching just any speech is not enough.
  EXPECT_GT(own, other + 0.15) << own << " vs " << other;

  // The console's burst reaches every member of the group; the simulator reports it.
  cli.send("speak 1");
  EXPECT_TRUE(cli.expect("{\"result\":\"speak\",\"ok\":true}"));
  ASSERT_TRUE(f.sim.wait_state([](const Json::Value& s) {
    // Waits for at least 150 packets at each of two members, within 20 s, before stopping.
    return heard_packets(s, 20002, 10001) >= 150 && heard_packets(s, 20003, 10001) >= 150;
  }, 20000));
  cli.send("stop");
  EXPECT_TRUE(cli.expect("{\"done\":\"stop\"}"));
  std::string wav;
  // The simulator records what 20002 heard from 10001 as WAV bytes, and that recording must follow
  // speech_4, the clip the console sent.
  ASSERT_EQ(f.sim.get("/sim/heard.wav?member=20002&from=10001", &wav), 200);
  EXPECT_GT(envelope_correlation_bytes(kSpeech4, wav), 0.6);
  EXPECT_GT(envelope_correlation_bytes(kSpeech4, wav),
            envelope_correlation_bytes(kSpeech1, wav) + 0.15);
  EXPECT_EQ(heard_packets(f.sim.state(), 20005, 10001), 0u);  // not in group 1

  EXPECT_EQ(cli.quit(), 0);
  EXPECT_EQ(f.sim.stop(), 0);
  const std::string log = f.sim.log();
  // On failure, prints only the last 2000 characters of the log.
  EXPECT_NE(log.find("PocSim: stopped, sessions: 1, calls: 0, bytes relayed: "), std::string::npos)
      << log.substr(log.size() > 2000 ? log.size() - 2000 : 0);
}

TEST(PocSim, SingleCallsBothWaysAndARefusal) {
  Fixture f("127.0.13.2");
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  TempDir cli_dir;
  CliProcess cli(cli_dir.path());
  cli.send("init 127.0.13.2 10001 1");
  ASSERT_TRUE(cli.expect(enter_line("Alpha Team", 1)));

  // The console calls a member who accepts and talks back into the call.
  cli.send("call 20004");
  // Kind 2, status 2: the call connected. Kind 2, status 1 later marks a call that ended or was
  // refused.
  EXPECT_TRUE(cli.expect(user_status(20004, 2, 2)));
  // Call listens report their talkers with id 0.
  EXPECT_TRUE(cli.expect(speaker(0, 20004, 1), 10000));
  ASSERT_TRUE(f.sim.wait_state([](const Json::Value& s) {
    return s["calls"].size() == 1 && s["calls"][0]["connected"].asBool() &&
           has_listen(s, 20004, "call 10001");
  }));
  cli.send("hangup");
  EXPECT_TRUE(cli.expect("{\"done\":\"hangup\"}"));
  EXPECT_TRUE(cli.expect(enter_line("Alpha Team", 1)));  // back in its group
  EXPECT_TRUE(f.sim.wait_state([](const Json::Value& s) {
    return s["calls"].empty() && !has_listen(s, 20004, "call 10001");
  }));

  // A member who refuses: the console learns the call failed.
  cli.send("call 20003");
  // The refusal shows as kind 2, status 1, within 10 s.
  EXPECT_TRUE(cli.expect(user_status(20003, 2, 1), 10000));
  EXPECT_TRUE(f.sim.wait_state([](const Json::Value& s) { return s["calls"].empty(); }));
  // The console stays busy with the failed call until it hangs up, as the page does.
  cli.send("hangup");
  EXPECT_TRUE(cli.expect("{\"done\":\"hangup\"}"));
  // After a call the console enters its group again; a call arriving meanwhile would race it.
  EXPECT_TRUE(cli.expect(enter_line("Alpha Team", 1)));

  // A member calls the console, which accepts it and hears the member; the member hangs up.
  ASSERT_TRUE(f.sim.control("/sim/call", "{\"member\":20001,\"console\":10001}"));
  EXPECT_TRUE(cli.expect("{\"event\":\"user_called\",\"uin\":20001}"));
  EXPECT_TRUE(cli.expect(speaker(0, 20001, 1), 10000));
  ASSERT_TRUE(f.sim.control("/sim/hangup", "{\"member\":20001}"));
  EXPECT_TRUE(cli.expect(user_status(20001, 2, 1))) << all_lines(cli) << f.sim.log();
  EXPECT_FALSE(f.sim.control("/sim/hangup", "{\"member\":20001}"));  // no call any more
  EXPECT_EQ(cli.quit(), 0);
}

TEST(PocSim, TemporaryGroupCallReachesItsMembers) {
  Fixture f("127.0.13.3");
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  TempDir cli_dir;
  // The console sends speech_4 and plays nothing to a file.
  CliProcess cli(cli_dir.path(), "file:" + kSpeech4);
  cli.send("init 127.0.13.3 10001 1");
  ASSERT_TRUE(cli.expect(enter_line("Alpha Team", 1)));
  // Members are separated by ';' in one argument.
  cli.send("tempcall 20001;20004;20005");
  EXPECT_TRUE(cli.expect("{\"done\":\"tempcall\"}"));
  // Members that accept join the temporary group; the one who ignores calls does not.
  ASSERT_TRUE(f.sim.wait_state([](const Json::Value& s) {
    // "temp 900001" is the listen key under which the simulator reports this temporary group.
    return s["temp_groups"].size() == 1 && has_listen(s, 20001, "temp 900001") &&
           has_listen(s, 20004, "temp 900001");
  })) << f.sim.state().toStyledString();
  const Json::Value st = f.sim.state();
  EXPECT_EQ(st["temp_groups"][0]["caller"].asUInt(), 10001u);
  EXPECT_FALSE(has_listen(st, 20005, "temp 900001"));
  // The console accepted its own temporary group (it listens there) and speaks into it.
  cli.send("speak 0");
  EXPECT_TRUE(cli.expect("{\"result\":\"speak\",\"ok\":true}"));
  EXPECT_TRUE(f.sim.wait_state([](const Json::Value& s) {
    return heard_packets(s, 20004, 10001) >= 50;
  }, 15000));
  // stop ends the burst before tempclose, which answers with only a done line.
  cli.send("stop");
  cli.send("tempclose");
  EXPECT_TRUE(cli.expect("{\"done\":\"tempclose\"}"));
  EXPECT_TRUE(f.sim.wait_state([](const Json::Value& s) {
    return s["temp_groups"].empty() && !has_listen(s, 20001, "temp 900001");
  }));
  EXPECT_EQ(cli.quit(), 0);
}

TEST(PocSim, SosRaisesTheAlarmAndStatusPushesArrive) {
  Fixture f("127.0.13.4");
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  TempDir cli_dir;
  // No microphone clip; the output goes to out.wav so that the alarm sound can be measured.
  CliProcess cli(cli_dir.path(), "null", "file:" + cli_dir.file("out.wav"));
  cli.send("init 127.0.13.4 10001 1");
  ASSERT_TRUE(cli.expect(enter_line("Alpha Team", 1)));
  EXPECT_FALSE(f.sim.control("/sim/sos", "{\"member\":99}"));  // no such member

  ASSERT_TRUE(f.sim.control("/sim/sos", "{\"member\":20002,\"lat\":31,\"lon\":121}"));
  // Returns the whole matching line, or an empty string when none came.
  const std::string sos = cli.io().expect_containing("\"event\":\"sos\"");
  ASSERT_FALSE(sos.empty());
  EXPECT_NE(sos.find("\"send_uin\":20002,\"lat\":31,\"lon\":121"), std::string::npos) << sos;
  // The alarm sound plays (the playback end records it) until the console stops it.
  ASSERT_TRUE(f.sim.wait_state([&](const Json::Value& s) {
    // Both must hold in the same wait: an acknowledgement counted, and recorded output louder than
    // an RMS of 300.
    return s["counters"]["acks"].asUInt() >= 1 && wav_rms(cli_dir.file("out.wav")) > 300;
  }));
  cli.send("stopplay");
  EXPECT_TRUE(cli.expect("{\"done\":\"stopplay\"}"));

  // Status pushes of a member in an entered group, and their acknowledgements.
  const uint64_t acks = f.sim.state()["counters"]["acks"].asUInt64();
  ASSERT_TRUE(f.sim.control("/sim/status", "{\"member\":20002,\"status\":2}"));
  EXPECT_TRUE(cli.expect(user_status(20002, 3, 2)));
  EXPECT_TRUE(f.sim.wait_state([&](const Json::Value& s) {
    return s["counters"]["acks"].asUInt64() >= acks + 2;  // 1862 and 625
  }));
  std::string body;
  ASSERT_EQ(f.sim.get("/api/users?uin=10001", &body), 200);
  // Compared as serialised text, so the key order and spelling of the user record both matter.
  EXPECT_NE(body.find("{\"name\":\"王伟\",\"online\":true,\"status\":2,\"uin\":20002}"), std::string::npos) << body;
  // The proxy request is answered.
  ASSERT_TRUE(f.sim.control("/sim/proxy", "{\"uin\":10001}"));
  EXPECT_TRUE(f.sim.wait_state([](const Json::Value& s) {
    return s["counters"]["proxy_answers"].asUInt() == 1;
  }));
  EXPECT_EQ(cli.quit(), 0);
}

TEST(PocSim, AScenarioMemberSendsAnSosNowAndThen) {
  TempDir scenario_dir;
  // The smallest scenario: one account, one group and one member whose SOS starts after 1000 ms
  // and repeats every 1000 ms.
  ASSERT_TRUE(write_file(scenario_dir.file("scenario.json"), R"({
    "accounts":[{"account":"dispatcher","password":"1234","uin":10001,"name":"D","groups":[1]}],
    "groups":[{"id":1,"name":"Alpha Team","members":[20002]}],
    "members":[{"uin":20002,"name":"m","sos_every_ms":1000,"sos_first_ms":1000,"sos_lat":31,"sos_lon":121}]})"));
  Fixture f("127.0.13.12", {"--scenario", scenario_dir.file("scenario.json")});
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  TempDir cli_dir;
  CliProcess cli(cli_dir.path());
  cli.send("init 127.0.13.12 10001 1");
  ASSERT_TRUE(cli.expect(enter_line("Alpha Team", 1)));
  // Not just once: each beat brings another alarm to every console.
  for (int i = 0; i < 2; ++i) {
    const std::string sos = cli.io().expect_containing("\"event\":\"sos\"");
    ASSERT_FALSE(sos.empty()) << i;
    EXPECT_NE(sos.find("\"send_uin\":20002,\"lat\":31,\"lon\":121"), std::string::npos) << sos;
  }
  EXPECT_EQ(cli.quit(), 0);
}

TEST(PocSim, SecondLoginPushesTheFirstOut) {
  Fixture f("127.0.13.5");
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  TempDir dir_a, dir_b;
  CliProcess a(dir_a.path());
  a.send("init 127.0.13.5 10001 1");
  ASSERT_TRUE(a.expect(enter_line("Alpha Team", 1)));
  CliProcess b(dir_b.path());
  // The same uin, 10001, logging in again and entering group 2.
  b.send("init 127.0.13.5 10001 2");
  ASSERT_TRUE(b.expect(enter_line("调度中心 Dispatch", 2)));
  EXPECT_TRUE(a.expect("{\"event\":\"multi_login\"}"));
  // Both sessions stay listed, with only one of them not pushed out.
  EXPECT_TRUE(f.sim.wait_state([](const Json::Value& s) {
    int live = 0;
    for (const auto& x : s["sessions"]) live += x["pushed_out"].asBool() ? 0 : 1;
    return s["sessions"].size() == 2 && live == 1;
  }));
  // The control API pushes the remaining one out as well.
  ASSERT_TRUE(f.sim.control("/sim/multi-login", "{\"uin\":10001}"));
  EXPECT_TRUE(b.expect("{\"event\":\"multi_login\"}"));
  // 10001 has no live session left, so a second push-out is refused.
  EXPECT_FALSE(f.sim.control("/sim/multi-login", "{\"uin\":10001}"));
  EXPECT_EQ(a.quit(), 0);
  EXPECT_EQ(b.quit(), 0);
}

TEST(PocSim, TwoConsolesCallEachOther) {
  Fixture f("127.0.13.11");
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  TempDir dir_a, dir_b;
  CliProcess a(dir_a.path());
  CliProcess b(dir_b.path());
  a.send("init 127.0.13.11 10001 1");
  // The second console logs in as 10002, into group 2.
  b.send("init 127.0.13.11 10002 2");
  ASSERT_TRUE(a.expect(enter_line("Alpha Team", 1)));
  ASSERT_TRUE(b.expect(enter_line("调度中心 Dispatch", 2)));
  a.send("call 10002");
  EXPECT_TRUE(b.expect("{\"event\":\"user_called\",\"uin\":10001}"));
  EXPECT_TRUE(a.expect(user_status(10002, 2, 2)));
  EXPECT_TRUE(f.sim.wait_state([](const Json::Value& s) {
    return s["calls"].size() == 1 && s["calls"][0]["connected"].asBool();
  }));
  a.send("hangup");
  // The callee learns that the call ended as kind 2, status 1 from the caller.
  EXPECT_TRUE(b.expect(user_status(10001, 2, 1)));
  EXPECT_TRUE(f.sim.wait_state([](const Json::Value& s) { return s["calls"].empty(); }));
  EXPECT_EQ(a.quit(), 0);
  EXPECT_EQ(b.quit(), 0);
}

TEST(PocSim, RequestsDuringSignallingSilenceGetThroughAfterIt) {
  Fixture f("127.0.13.6");
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  TempDir cli_dir;
  CliProcess cli(cli_dir.path());
  cli.send("init 127.0.13.6 10001 1");
  ASSERT_TRUE(cli.expect(enter_line("Alpha Team", 1)));
  // Silent for less than the client's retries last: the group entry completes afterwards.
  ASSERT_TRUE(f.sim.control("/sim/silence", "{\"what\":\"signalling\",\"seconds\":2.5}"));
  cli.send("join 3");
  // 15 s lets the retried request through once signalling resumes.
  EXPECT_TRUE(cli.expect(enter_line("Équipe \"Bravo\" <3>", 3), 15000));
  // The simulator counts the messages it dropped while silent.
  EXPECT_GT(f.sim.state()["counters"]["dropped_impaired"].asUInt(), 0u);
  // "radio" is not accepted as the thing to silence, so the control call reports failure.
  EXPECT_FALSE(f.sim.control("/sim/silence", "{\"what\":\"radio\",\"seconds\":1}"));
  EXPECT_EQ(cli.quit(), 0);
}

TEST(PocSim, VoiceMessagesDownloadToMp3Files) {
  Fixture f("127.0.13.7");
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  std::string body;
  ASSERT_EQ(f.sim.get("/api/voice?group=3", &body), 200);
  const Json::Value list = parse_json(body)["messages"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_GT(list[0]["time"].asInt64(), list[1]["time"].asInt64());  // newest first
  std::string urls, names;
  for (const auto& m : list) {
    // rfind(prefix, 0) == 0 is a prefix test: each URL must start with the base URL followed by
    // /voice/.
    EXPECT_EQ(m["url"].asString().rfind(f.sim.base_url() + "/voice/", 0), 0u) << m["url"].asString();
    EXPECT_GT(m["duration_ms"].asInt(), 1000);
    // Builds ';'-separated lists of URLs and names in the same order, for a single download
    // command.
    urls += (urls.empty() ? "" : ";") + m["url"].asString();
    names += (names.empty() ? "" : ";") + m["name"].asString();
  }
  TempDir cli_dir;
  CliProcess cli(cli_dir.path());
  // The arguments are the URLs, the file names, and the folder under download/.
  cli.send("download " + urls + " " + names + " bravo");
  EXPECT_TRUE(cli.expect("{\"event\":\"download_done\",\"ok\":true}", 30000));
  for (const auto& m : list) {
    // Files land under download/bravo inside the console's folder.
    const std::string mp3 = read_file(cli_dir.path() + "/download/bravo/" + m["name"].asString());
    EXPECT_GT(mp3.size(), 4000u) << m["name"].asString();
  }
  // The shipped console page is served by default.
  std::string page;
  EXPECT_EQ(f.sim.get("/home/login/index", &page), 200);
  EXPECT_NE(page.find("<html"), std::string::npos);
  // ".." in a voice path does not reach outside it, an unlisted file is 404 too, and a group that
  // is not a number is 400.
  EXPECT_EQ(f.sim.get("/voice/../scenario.json"), 404);
  EXPECT_EQ(f.sim.get("/voice/unlisted.silk"), 404);
  EXPECT_EQ(f.sim.get("/api/voice?group=x"), 400);
  EXPECT_EQ(cli.quit(), 0);
}

TEST(PocSim, UpdateAnswersFollowTheControlApi) {
  Fixture f("127.0.13.8");
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  std::string body;
  // With no update set, data is null.
  ASSERT_EQ(f.sim.get("/api/getAppUpdate?appType=1&versionCode=1.0.0&platformName=x", &body), 200);
  EXPECT_EQ(body, "{\"data\":null}");
  struct Row { const char* mode; int is_force; };
  for (const Row& row : {Row{"optional", 0}, Row{"forced", 1}}) {
    SCOPED_TRACE(row.mode);
    ASSERT_TRUE(f.sim.control("/sim/update", std::string("{\"mode\":\"") + row.mode + "\"}"));
    ASSERT_EQ(f.sim.get("/api/getAppUpdate?appType=1&versionCode=1.0.0", &body), 200);
    const Json::Value data = parse_json(body)["data"];
    EXPECT_EQ(data["isForce"].asInt(), row.is_force);
    EXPECT_EQ(data["versionCode"].asString(), "2.0.0");
    const std::string url = data["appUrl"].asString();
    ASSERT_EQ(url.rfind(f.sim.base_url(), 0), 0u) << url;
    std::string installer;
    // Strips the base URL so that the installer is fetched through the same helper.
    ASSERT_EQ(f.sim.get(url.substr(f.sim.base_url().size()), &installer), 200);
    EXPECT_FALSE(installer.empty());
    // 64 characters, the hex length of a SHA-256.
    EXPECT_EQ(data["sha256"].asString().size(), 64u);
  }
  // An unknown mode is refused.
  EXPECT_FALSE(f.sim.control("/sim/update", "{\"mode\":\"sometimes\"}"));
}

TEST(PocSim, PageFolderAndJsonApi) {
  TempDir page;
  write_file(page.file("index.html"), "<html>console</html>");
  write_file(page.file("app.js"), "let x = 1;");
  std::filesystem::create_directory(page.file("img"));
  write_file(page.file("img/a.svg"), "<svg/>");
  // A file of a type expected to be refused with 404 below.
  write_file(page.file("notes.txt"), "no type");
  Fixture f("127.0.13.9", {"--page-dir", page.path()});
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  std::string body;
  // Answers with the simulator's own address.
  EXPECT_EQ(f.sim.get("/phpapi/cGetserverIp.php", &body), 200);
  EXPECT_EQ(body, "127.0.13.9");
  // A direct client gives access to response headers.
  httplib::Client client(f.sim.ip(), f.sim.http_port());
  struct Row { const char* path; int status; const char* type; };
  // Directories, an unknown file type, ".." whether plain or percent-encoded, missing files and
  // paths outside /home/login all give 404.
  const Row rows[] = {
      {"/home/login/index", 200, "text/html; charset=utf-8"},
      {"/home/login/app.js", 200, "text/javascript; charset=utf-8"},
      {"/home/login/img/a.svg", 200, "image/svg+xml"},
      {"/home/login/img", 404, nullptr},
      {"/home/login/img/", 404, nullptr},
      {"/home/login/notes.txt", 404, nullptr},
      {"/home/login/../../../etc/passwd", 404, nullptr},
      {"/home/login/%2e%2e/%2e%2e/etc/hostname", 404, nullptr},
      {"/home/login/missing.js", 404, nullptr},
      {"/elsewhere", 404, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    auto res = client.Get(row.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, row.status);
    if (row.type != nullptr) {
      EXPECT_EQ(res->get_header_value("Content-Type"), row.type);
    }
  }

  EXPECT_EQ(f.sim.post("/api/login", "{\"account\":\"dispatcher\",\"password\":\"1234\"}", &body), 200);
  const Json::Value login = parse_json(body);
  EXPECT_EQ(login["uin"].asUInt(), 10001u);
  EXPECT_EQ(login["name"].asString(), "Dispatcher");
  EXPECT_EQ(login["groups"][0]["id"].asUInt(), 1u);
  EXPECT_EQ(login["groups"][2]["name"].asString(), "Équipe \"Bravo\" <3>");
  // A wrong password gives 401 with a JSON error; a body that is not JSON gives 400.
  EXPECT_EQ(f.sim.post("/api/login", "{\"account\":\"dispatcher\",\"password\":\"12345\"}", &body), 401);
  EXPECT_EQ(body, "{\"error\":\"wrong account or password\"}");
  EXPECT_EQ(f.sim.post("/api/login", "not json", &body), 400);
  EXPECT_EQ(f.sim.get("/api/groups?uin=10001", &body), 200);
  const Json::Value groups = parse_json(body)["groups"];
  ASSERT_EQ(groups.size(), 4u);
  EXPECT_EQ(groups[0]["members"].size(), 4u);  // the second desk and three members
  EXPECT_EQ(groups[1]["name"].asString(), "调度中心 Dispatch");
  // An unknown uin gives 404.
  EXPECT_EQ(f.sim.get("/api/groups?uin=55", &body), 404);
  EXPECT_EQ(f.sim.get("/api/users?uin=10001", &body), 200);
  EXPECT_EQ(parse_json(body)["users"].size(), 7u);  // six members and the second desk
}

// Bounded bursts of garbage on every door leave the simulator serving.
TEST(PocSim, HostileInputLeavesItServing) {
  Fixture f("127.0.13.10");
  ASSERT_TRUE(f.sim.ready()) << f.sim.log();
  // State from before the garbage, read for the media addresses to aim at.
  const Json::Value before = f.sim.state();
  // The signalling port first, then every media address in the state, split at the last ':' into
  // host and port.
  std::vector<std::pair<std::string, uint16_t>> targets{{"127.0.13.10", 22346}};
  for (const auto& m : before["media"]) {
    const std::string a = m["address"].asString();
    targets.emplace_back(a.substr(0, a.rfind(':')), static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  std::mt19937 rng(5);
  // Builds a 16-byte frame header with every field big-endian: bytes 0-3 length, 4-5 header
  // length, 6-7 version, 8-11 command, 12-15 sequence.
  auto header = [](uint32_t plen, uint16_t hlen, uint16_t ver, uint32_t cmd, uint32_t seq) {
    std::string h(16, '\0');
    for (int i = 0; i < 4; ++i) h[i] = static_cast<char>(plen >> (24 - 8 * i));
    h[4] = static_cast<char>(hlen >> 8), h[5] = static_cast<char>(hlen);
    h[6] = static_cast<char>(ver >> 8), h[7] = static_cast<char>(ver);
    for (int i = 0; i < 4; ++i) h[8 + i] = static_cast<char>(cmd >> (24 - 8 * i));
    for (int i = 0; i < 4; ++i) h[12 + i] = static_cast<char>(seq >> (24 - 8 * i));
    return h;
  };
  // Cycled through by index, one per datagram.
  const uint32_t cmds[] = {17, 20, 517, 545, 769, 1024, 1028, 1856, 1860, 1872, 23, 626, 1031,
                           1859, 1863, 2083, 2304, 99999};
  // 1500 datagrams, cycling through six shapes and through the targets, with random junk of 0 to
  // 199 bytes.
  for (int i = 0; i < 1500; ++i) {
    std::string d;
    const uint32_t cmd = cmds[i % (sizeof cmds / sizeof cmds[0])];
    std::string junk(rng() % 200, '\0');
    for (auto& c : junk) c = static_cast<char>(rng());
    switch (i % 6) {
      case 0: d = junk; break;                                                      // no frame
      // The length fields agree with the bytes sent, but the payload is random.
      case 1: d = header(16 + static_cast<uint32_t>(junk.size()), 16, 1, cmd, i) + junk; break;  // bad message
      case 2: d = header(5000, 16, 1, cmd, i) + junk; break;                        // too long
      case 3: d = header(10, 16, 1, cmd, i); break;                                 // too short
      // Header length 20 and version 2 instead of 16 and 1.
      case 4: d = header(16 + static_cast<uint32_t>(junk.size()), 20, 2, cmd, i) + junk; break;
      default: d = std::string(1, static_cast<char>(0x50)) + "M" + junk; break;      // media control junk
    }
    // Targets are taken round-robin, so each receives about 1500 divided by the number of targets.
    const auto& t = targets[static_cast<size_t>(i) % targets.size()];
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(t.second);
    ::inet_pton(AF_INET, t.first.c_str(), &to.sin_addr);
    ::sendto(fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  ::close(fd);
  // Malformed HTTP: raw garbage, oversized bodies, bad JSON on every control path.
  for (int i = 0; i < 40; ++i) {
    const int tcp = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(f.sim.http_port()));
    ::inet_pton(AF_INET, f.sim.ip().c_str(), &to.sin_addr);
    // A failed connect is skipped; only a connected socket gets junk.
    if (::connect(tcp, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
      // Odd rounds send an invalid request line, even rounds a path of 9000 characters.
      const std::string junk = i % 2 ? "GARBAGE \x01\x02 / HTTP/9\r\n\r\n" : "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n";
      (void)!::write(tcp, junk.data(), junk.size());
    }
    ::close(tcp);
  }
  for (const char* path : {"/sim/talk", "/sim/call", "/sim/sos", "/sim/status", "/sim/silence",
                           "/sim/drop", "/sim/multi-login", "/api/login"}) {
    SCOPED_TRACE(path);
    // Members of the wrong JSON type give 400, except at login, which may answer 401.
    const int status = f.sim.post(path, "{\"member\":\"x\",\"what\":[1]}");
    EXPECT_TRUE(status == 400 || (status == 401 && std::string(path) == "/api/login")) << status;
    // Unterminated JSON gives 400; a 200000-byte body must be refused as too large with 413.
    EXPECT_EQ(f.sim.post(path, "[1,2"), 400);
    EXPECT_EQ(f.sim.post(path, std::string(200000, '{')), 413);
  }
  // Voice over the protocol's largest datagram is refused by the relay, not forwarded cut.
  auto rtp = [](uint32_t ssrc, size_t size) {
    // An RTP-shaped datagram: first byte 0x80 (version 2), payload type 111, SSRC big-endian at
    // bytes 8-11, and the rest filled with 0x11.
    std::string p(size, '\x11');
    p[0] = static_cast<char>(0x80);
    p[1] = static_cast<char>(111);
    for (int i = 0; i < 4; ++i) p[8 + i] = static_cast<char>(ssrc >> (24 - 8 * i));
    return p;
  };
  const int voice_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(voice_fd, 0);
  for (const auto& m : before["media"]) {
    // Only the group 1 media address receives the voice packets.
    if (m["name"].asString() != "group 1") continue;
    const std::string a = m["address"].asString();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(std::stoi(a.substr(a.rfind(':') + 1))));
    ::inet_pton(AF_INET, a.substr(0, a.rfind(':')).c_str(), &to.sin_addr);
    // A 2000-byte and a 200-byte packet under different SSRCs, so what was relayed can be told
    // apart.
    for (const auto& d : {rtp(777, 2000), rtp(778, 200)}) {
      ::sendto(voice_fd, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  ::close(voice_fd);
  // 20001 hears the small packet exactly once, with SSRC 778 as the talker, and never the large
  // one.
  EXPECT_TRUE(f.sim.wait_state([](const Json::Value& s) { return heard_packets(s, 20001, 778) == 1; }));
  EXPECT_EQ(heard_packets(f.sim.state(), 20001, 777), 0u);

  // Still serving: a console logs in, enters a group and hears a member.
  TempDir cli_dir;
  CliProcess cli(cli_dir.path());
  cli.send("init 127.0.13.10 10001 1");
  ASSERT_TRUE(cli.expect(enter_line("Alpha Team", 1)));
  // A 600 ms burst from member 20002.
  ASSERT_TRUE(f.sim.control("/sim/talk", "{\"member\":20002,\"group\":1,\"length_ms\":600}"));
  EXPECT_TRUE(cli.expect(speaker(1, 20002, 1)));
  // State after all the garbage, read once the console is known to hear a member.
  const Json::Value after = f.sim.state();
  // Loopback may lose some of a burst; most of it arrived and was refused.
  EXPECT_GE(after["counters"]["dropped_malformed"].asUInt() +
                after["counters"]["dropped_no_session"].asUInt(), 150u);
  EXPECT_EQ(cli.quit(), 0);
  // The simulator still exits with 0 after the garbage.
  EXPECT_EQ(f.sim.stop(), 0);
}

}  // namespace
}  // namespace test
}  // namespace ptt
