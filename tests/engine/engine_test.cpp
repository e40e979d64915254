// PttEngine against the scripted signalling server on loopback and the media library double.
#include <atomic>
#include <future>
#include <thread>

#include "engine_fixture.h"
#include "ptt/protocal_msg.pb.h"

namespace ptt {

// Reaches a body directly, skipping the hop to the api thread.
struct PttEngineTestAccess {
  // Calls the private body `_group_out` on whatever thread calls this, skipping the hop to the api
  // thread. The death test below uses it to reach the engine's thread check.
  static void group_out(PttEngine& engine, uint32_t group_id) { engine._group_out(group_id); }
};

namespace test {
namespace {

using toolkit::LogLevel;

// ---------------------------------------------------------------------------------------------
// Start, the two roads, the group table

TEST_F(EngineTest, ConstructionInitialisesLibraryThenObserver) {
  // Logging is switched on before the engine is built. TearDown sets `enable_log` back to 0, so
  // later tests start with it off.
  PttConfig::instance().enable_log = 1;
  start("default");
  // `start` resets the double, so index 0 is the first library call this engine's construction
  // made, not one left over from another test.
  const auto names = poc().call_names();
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names[0], "poc_init_library");
  EXPECT_TRUE(poc().calls()[0].flag);
  EXPECT_EQ(names[1], "poc_set_observer");
  EXPECT_TRUE(poc().has_observer());
  EXPECT_TRUE(log_->wait_for(LogLevel::Info, "event_loop thread start", 2000));
  // The download folder is derived from the executable's folder. Tests below build recording paths
  // on this same prefix.
  EXPECT_EQ(engine_->download_dir(), toolkit::exe_dir() + "download/");

  // Destroying the engine on the test thread must end with `poc_destory` as the very last library
  // call and leave no observer registered.
  engine_.reset();
  EXPECT_EQ(poc().call_names().back(), "poc_destory");
  EXPECT_FALSE(poc().has_observer());
}

TEST_F(EngineTest, InitWithoutGroupConnectsAndEntersNothing) {
  start("default");
  init(0);
  // `settle` queues `group_info_text` behind all work already on the api thread. The checks after
  // it therefore see everything `init(0)` caused, including the absence of any message 517.
  settle();
  EXPECT_EQ(peer_.count(517), 0u);
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: init ptt, udp_ip: 127.0.0.1, uin: 1001, "
                                        "group_id: 0"));
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: restart poc"));
  EXPECT_EQ(poc().count_of("poc_start_media_listen"), 0u);
  // The engine keeps the ip and uin handed to `init_ptt`. They come from the peer's address and
  // `kUin`.
  EXPECT_EQ(engine_udp_ip(), peer_.ip());
  EXPECT_EQ(engine_uin(), kUin);
}

// The page's road: group_in -> group info, group action, default group -> result -> listen.
TEST_F(EngineTest, GroupEntryRunsFromRequestToMediaListen) {
  start("default");
  init(0);
  // `enter` returns only once `speaker_status 5 0 0` has been raised, which marks the end of the
  // entry road. The server record can be read right after it.
  enter(5);
  EXPECT_EQ(infos(5), 1u);
  EXPECT_EQ(ServerScript::group_actions(record(), 3, 5), 1u);
  // Message 545 may still be on its way after the listen event, so it is waited for rather than
  // counted.
  EXPECT_TRUE(peer_.wait_for_count(545, 1, test_timeout(2000)));
  EXPECT_EQ(events_->count("enter_group_result g5 5"), 1u);

  const auto listens = poc().calls_of("poc_start_media_listen");
  ASSERT_EQ(listens.size(), 1u);
  EXPECT_EQ(listens[0].uid, kUin);
  EXPECT_EQ(listens[0].media_ip, "127.0.0.1");
  // `media_port_of` gives the script's port for an id: 5 maps to 20005, as the log line below
  // shows (77 to 20077, 900 to 20900).
  EXPECT_EQ(listens[0].media_port, media_port_of(5));
  EXPECT_TRUE(log_->has(LogLevel::Info,
                        "PttEngine: enter group success, group_id: 5, group_name: g5, media_addr: "
                        "127.0.0.1:20005, recv_type: 1 start listen media server"));
  // The double hands out listen ids counting from 1, so the only listen of this test has
  // `listen_id` 1.
  EXPECT_EQ(engine_->group_info_text(),
            "PttEngine: group info map size: 1, current_group_id: 5, active_groups_count: 1\n"
            "Active groups: [5]\n"
            "group_id: 5, group_name: g5, media_addr: 127.0.0.1:20005, listen_id: 1, active: true");
  // The same text is also written to the log at Debug level, so `group_info_text` logs what it
  // returns.
  EXPECT_TRUE(log_->has(LogLevel::Debug, engine_->group_info_text()));
}

// The pushed road: a listen callback on a library thread names the group of its listen.
TEST_F(EngineTest, TalkStateCallbacksNameTheGroupOfTheListen) {
  start("multi_group");
  init(5);
  enter(3);
  // `init(5)` opens listen 1 and `enter(3)` opens listen 2. These ids drive the callbacks fired
  // below.
  ASSERT_EQ(listen_of(5), 1);
  ASSERT_EQ(listen_of(3), 2);

  // Each callback carries a listen id that the engine maps back to its group. Listen 2 becomes
  // group 3 and listen 1 becomes group 5. The unknown listen 99 becomes group 0.
  ASSERT_TRUE(poc().fire_speaker_start(2, 4242));
  ASSERT_TRUE(poc().fire_speaker_status(1, 0, 4243));
  ASSERT_TRUE(poc().fire_speaker_status(99, 1, 4244));
  // A local-pushing callback names no listen. The engine reports the current speaking target with
  // its own uin instead.
  ASSERT_TRUE(poc().fire_local_pushing());
  EXPECT_EQ(events_->count(speaker(3, 4242, 1)), 1u);
  EXPECT_EQ(events_->count(speaker(5, 4243, 0)), 1u);
  EXPECT_EQ(events_->count(speaker(0, 4244, 1)), 1u);
  EXPECT_EQ(events_->count(speaker(5, kUin, 1)), 1u);  // current target: the first group
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: local current pushing, recv_id: 5, uid: 1001"));
}

// One row per edition: the number of exits group 5 gets once group 3 is entered, and the exact
// table text afterwards.
struct SecondGroupRow {
  const char* edition;
  size_t exits_of_first;
  const char* table;
};
const SecondGroupRow kSecondGroupRows[] = {
    {"multi_group", 0,
     "PttEngine: group info map size: 2, current_group_id: 5, active_groups_count: 2\n"
     "Active groups: [3, 5]\n"
     "group_id: 3, group_name: g3, media_addr: 127.0.0.1:20003, listen_id: 2, active: true\n"
     "group_id: 5, group_name: g5, media_addr: 127.0.0.1:20005, listen_id: 1, active: true"},
    // Leaving the current group: one exit from the listen stop, one direct.
    {"default", 2,
     "PttEngine: group info map size: 2, current_group_id: 3, active_groups_count: 1\n"
     "Active groups: [3]\n"
     "group_id: 3, group_name: g3, media_addr: 127.0.0.1:20003, listen_id: 2, active: true\n"
     "group_id: 5, group_name: g5, media_addr: 127.0.0.1:20005, listen_id: 0, active: false"},
    {"varozi", 2,
     "PttEngine: group info map size: 2, current_group_id: 3, active_groups_count: 1\n"
     "Active groups: [3]\n"
     "group_id: 3, group_name: g3, media_addr: 127.0.0.1:20003, listen_id: 2, active: true\n"
     "group_id: 5, group_name: g5, media_addr: 127.0.0.1:20005, listen_id: 0, active: false"},
};

TEST_F(EngineTest, EnteringASecondGroupPerEdition) {
  // The rows share the test but not the engine. Each `restart` builds a new engine and empties the
  // server record and the log, so counts start from zero per row.
  for (const auto& row : kSecondGroupRows) {
    SCOPED_TRACE(row.edition);
    restart(row.edition);
    init(0);
    enter(5);
    enter(3);
    settle();
    // `multi_group` keeps group 5 active with no exit. The other two editions leave it, keep its
    // entry with `listen_id` 0, and move the current group to 3.
    EXPECT_EQ(exits(5), row.exits_of_first);
    EXPECT_EQ(engine_->group_info_text(), row.table);
  }
}

TEST_F(EngineTest, MultiGroupLeavingMovesTheCurrentGroup) {
  start("multi_group");
  init(5);
  enter(3);

  // Leaving the current group in `multi_group` moves the current group to the remaining active
  // one, here 3.
  engine_->group_out(5);
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: switched current speaking group to 3"));
  EXPECT_EQ(exits(5), 2u);
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: removed group info for group 5"));
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: removed speaking info for group 5"));

  engine_->group_out(3);
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: no active groups left"));
  // Listens are stopped in the order of leaving: 1 for group 5, then 2 for group 3.
  EXPECT_EQ(stopped_listens(), (std::vector<int>{1, 2}));

  // A third leave of group 3 finds it inactive. It only warns and sends no exit, so `exits(3)`
  // stays at 2.
  engine_->group_out(3);
  EXPECT_TRUE(log_->has(LogLevel::Warn, "PttEngine: group 3 is not active in multi-group mode"));
  EXPECT_EQ(engine_->group_info_text(),
            "PttEngine: group info map size: 0, current_group_id: 0, active_groups_count: 0\n"
            "Active groups: []");
  EXPECT_EQ(exits(3), 2u);
}

TEST_F(EngineTest, MultiGroupEnteringAnActiveGroupSendsNothing) {
  start("multi_group");
  init(5);
  // `init(5)` already made group 5 active, so this second request sends nothing and `infos(5)`
  // stays at the one from init.
  engine_->group_in(5);
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: group 5 is already active in multi-group mode"));
  EXPECT_EQ(infos(5), 1u);
}

TEST_F(EngineTest, SingleGroupLeaveZeroStopsTheCurrentListen) {
  start("default");
  init(5);
  // Id 0 in the single-group edition stops the current listen (1). The server gets one exit for
  // group 5 and another carrying id 0.
  engine_->group_out(0);
  EXPECT_EQ(stopped_listens(), (std::vector<int>{1}));
  EXPECT_EQ(exits(5), 1u);
  EXPECT_EQ(exits(0), 1u);
  // Only an entry for the id passed would be removed; 5 stays, inactive.
  EXPECT_EQ(engine_->group_info_text(),
            "PttEngine: group info map size: 1, current_group_id: 5, active_groups_count: 0\n"
            "Active groups: []\n"
            "group_id: 5, group_name: g5, media_addr: 127.0.0.1:20005, listen_id: 0, active: false");
}

TEST_F(EngineTest, FailedEntryIsReportedAndClearsTheCurrentGroup) {
  start("default");
  init(5);
  // The script answers with an empty group name. The engine reports `enter_group_result` with an
  // empty name and id 0, hence the double space in the event text.
  engine_->group_in(8);  // the server does not know it
  ASSERT_TRUE(events_->wait("enter_group_result  0"));
  settle();
  EXPECT_TRUE(log_->has(LogLevel::Error, "PttEngine: enter group failed, group_name is empty"));
  // Failure stops the road before the group action: no action 3 for group 8 reaches the server.
  EXPECT_EQ(ServerScript::group_actions(record(), 3, 8), 0u);
  // Group 5 stays in the table (size 1), but the current group id is cleared to 0.
  EXPECT_NE(engine_->group_info_text().find("map size: 1, current_group_id: 0,"),
            std::string::npos);
}

TEST_F(EngineTest, FailedListenLeavesTheGroupInactiveAndRetryable) {
  start("multi_group");
  init(0);
  // The next `poc_start_media_listen` returns -3. Entry is still logged as a success, but the
  // group stays inactive.
  poc().queue_listen_results({-3});
  enter(5);
  EXPECT_TRUE(log_->has(LogLevel::Error, "PttEngine: start media listen failed for group 5, -3, "
                                         "poc error -3"));
  EXPECT_TRUE(log_->has(LogLevel::Info,
                        "PttEngine: enter group success, group_id: 5, group_name: g5, media_addr: "
                        "127.0.0.1:20005, recv_type: 1 start listen media server"));
  EXPECT_FALSE(engine_->start_speaking(5));
  EXPECT_TRUE(log_->has(LogLevel::Error, "PttEngine: group 5 is not active"));
  // An inactive group is not treated as already entered, so the group info is requested a second
  // time.
  enter(5);  // inactive: asked again
  EXPECT_EQ(infos(5), 2u);
  // The retry's listen returned 1, the latest result recorded for port 20005.
  EXPECT_EQ(listen_of(5), 1);
}

// ---------------------------------------------------------------------------------------------
// Speaking

struct SpeakRow {
  // Label shown in the trace of a failing row.
  const char* what;
  // True: group 5 is entered before the row. False: `logout` first, which empties the group table.
  bool entered;
  // Passed to `start_speaking`. 0 means the current speaking target.
  uint32_t arg;
  // What the double returns from `poc_create_push_stream`. Nonzero makes the library refuse.
  int push_result;
  // Expected result of `start_speaking`, and also of `is_speaking` right after.
  bool ok;
  const char* error;  // nullptr: none expected
};
const SpeakRow kSpeakRows[] = {
    {"nothing entered", false, 0, 0, false, "PttEngine: speaking info recv-id 0 not found"},
    {"unknown group", true, 9, 0, false, "PttEngine: group 9 is not active"},
    {"the group", true, 5, 0, true, nullptr},
    {"current target", true, 0, 0, true, nullptr},
    {"library refuses", true, 5, 7, false, "PttEngine: create ptt push stream failed, ret: 7, "
                                           "poc error 7"},
};

TEST_F(EngineTest, StartSpeakingCases) {
  start("default");
  init(0);
  // Rows run in order on one engine. Calls, log and events are cleared just before each attempt,
  // so the checks cover only that attempt.
  for (const auto& row : kSpeakRows) {
    SCOPED_TRACE(row.what);
    if (row.entered) {
      enter(5);
    } else {
      engine_->logout();
    }
    poc().set_push_result(row.push_result);
    poc().clear_calls();
    log_->clear();
    events_->clear();
    EXPECT_EQ(engine_->start_speaking(row.arg), row.ok);
    EXPECT_EQ(engine_->is_speaking(), row.ok);
    if (row.error) {
      EXPECT_TRUE(log_->has(LogLevel::Error, row.error));
    }
    if (row.ok) {
      const auto push = poc().calls_of("poc_create_push_stream");
      ASSERT_EQ(push.size(), 1u);
      EXPECT_EQ(push[0].send_id, kUin);
      EXPECT_EQ(push[0].recv_type, 1);
      EXPECT_EQ(push[0].recv_id, 5u);
      EXPECT_EQ(push[0].enable_bid, 0);
      EXPECT_EQ(push[0].media_ip, "127.0.0.1");
      EXPECT_EQ(push[0].media_port, media_port_of(5));
      // The raised event carries the argument as given. Row "current target" with arg 0 yields
      // `speaker_status 0 1001 1`, although the push goes to group 5.
      EXPECT_EQ(events_->all(), (std::vector<std::string>{speaker(row.arg, kUin, 1)}));
      EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: set speaking timer, max time: 60000"));
      engine_->stop_speaking();
      EXPECT_FALSE(engine_->is_speaking());
      // Stopping always reports group 5 with status 0, whatever id the start used.
      EXPECT_EQ(events_->count(speaker(5, kUin, 0)), 1u);
    } else {
      // Only the refusing library row reaches `poc_create_push_stream`. The first two rows are
      // rejected before the library is asked.
      EXPECT_EQ(poc().count_of("poc_create_push_stream"), row.push_result ? 1u : 0u);
    }
  }
}

TEST_F(EngineTest, SpeakingToACallTargetByIdIsRefused) {
  start("default");
  init(5);
  ASSERT_NO_FATAL_FAILURE(place_call(77));
  // A call target is not a group id, so naming 77 fails like any inactive group.
  EXPECT_FALSE(engine_->start_speaking(77));
  EXPECT_TRUE(log_->has(LogLevel::Error, "PttEngine: group 77 is not active"));
  EXPECT_TRUE(engine_->start_speaking(0));  // into the call
  const auto push = poc().calls_of("poc_create_push_stream");
  ASSERT_EQ(push.size(), 1u);
  EXPECT_EQ(push[0].recv_id, 77u);
  // Speech into a call uses `recv_type` 0 and `enable_bid` 1, unlike a group push (1 and 0 in
  // `StartSpeakingCases`).
  EXPECT_EQ(push[0].recv_type, 0);
  EXPECT_EQ(push[0].enable_bid, 1);
}

// The limit on the api thread's clock: 60000 ms after the latest start, never in "varozi".
struct LimitRow {
  const char* edition;
  bool limited;
};
const LimitRow kLimitRows[] = {{"default", true}, {"multi_group", true}, {"varozi", false}};

TEST_F(EngineTest, SpeakingTimeLimitPerEdition) {
  // The same `ManualClock` is handed to every row's `TaskThread`. Its time keeps growing across
  // rows, but each check uses only differences.
  ManualClock& clock = task_clock_;
  for (const auto& row : kLimitRows) {
    SCOPED_TRACE(row.edition);
    restart(row.edition, &clock);
    init(5);
    // The limit is armed by a task queued behind the operation: settle before moving time.
    const auto wake = [&] { settle(); };
    ASSERT_TRUE(engine_->start_speaking(5));
    wake();
    clock.advance(30000);
    // Worked numbers: the first start is at t, this one at t+30000. At t+89999, only 59999 ms
    // after this start, speech goes on. The next millisecond reaches 60000 after the latest start.
    ASSERT_TRUE(engine_->start_speaking(5));  // re-arms the limit
    wake();
    clock.advance(59999);
    wake();
    EXPECT_TRUE(engine_->is_speaking());
    clock.advance(1);
    wake();
    if (row.limited) {
      EXPECT_TRUE(events_->wait(speaker(5, kUin, 0)));
      settle();
      EXPECT_FALSE(engine_->is_speaking());
      EXPECT_EQ(poc().count_of("poc_stop_push_stream"), 2u);  // init's reset, then the limit
    } else {
      // Ten more minutes on the same clock still leave `varozi` speaking, and no limit timer was
      // ever set.
      clock.advance(600000);
      wake();
      settle();
      EXPECT_TRUE(engine_->is_speaking());
      EXPECT_FALSE(log_->has(LogLevel::Info, "PttEngine: set speaking timer, max time: 60000"));
    }
  }
}

TEST_F(EngineTest, IsSpeakingAnswersWhileTheApiThreadIsBusy) {
  start("default");
  init(5);
  ASSERT_TRUE(engine_->start_speaking(5));
  // The promise lives in a shared_ptr and the future is shared, both captured by value. The task
  // still owns them if the test body leaves early.
  auto busy = std::make_shared<std::promise<void>>();
  std::future<void> is_busy = busy->get_future();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // This task occupies the api thread until released, so `is_speaking` below must answer without
  // that thread.
  task_->post([busy, released] {
    busy->set_value();
    // The timed wait ends the blocked task even if the test fails before `release` is set.
    released.wait_for(test_timeout(5000));
  });
  ASSERT_EQ(is_busy.wait_for(test_timeout(5000)), std::future_status::ready);
  EXPECT_TRUE(engine_->is_speaking());
  release.set_value();
  settle();  // the blocking task has ended before its flags go out of scope
}

// ---------------------------------------------------------------------------------------------
// Single calls

struct CallEditionRow {
  // Whether the edition records a connected call to a file in the download folder.
  const char* edition;
  bool records;
};
const CallEditionRow kCallEditions[] = {{"default", false}, {"varozi", true}};

TEST_F(EngineTest, PlacedCallConnectsAndHangupReturnsToTheGroup) {
  for (const auto& row : kCallEditions) {
    SCOPED_TRACE(row.edition);
    restart(row.edition);
    init(5);
    ASSERT_NO_FATAL_FAILURE(place_call(77));
    settle();
    EXPECT_EQ(exits(5), 1u);  // left while calling
    // Message 1024 reaches the server exactly once for the placed call.
    EXPECT_EQ(peer_.count(1024), 1u);
    EXPECT_TRUE(engine_->is_speaking());  // a connected call counts as talking
    // The group holds listen 1, so the call's listen gets id 2.
    EXPECT_EQ(listen_of(77), 2);
    const auto records = poc().calls_of("poc_start_record");
    if (row.records) {
      ASSERT_EQ(records.size(), 1u);
      const std::string& file = records[0].path;
      const std::string prefix = engine_->download_dir() + "single_call_";
      // The path is the prefix, exactly 14 further characters and `.mp3`. Only its length and both
      // ends are checked.
      ASSERT_EQ(file.size(), prefix.size() + 14 + 4) << file;
      EXPECT_EQ(file.substr(0, prefix.size()), prefix);
      EXPECT_EQ(file.substr(file.size() - 4), ".mp3");
      EXPECT_EQ(records[0].reserved, 0u);
    } else {
      EXPECT_TRUE(records.empty());
    }

    ASSERT_TRUE(peer_.push(1030, 0, peer_msg::notify_user_status(77, 2, 41)));
    // The pushed status is forwarded to the test as `user_status` with the values shown.
    ASSERT_TRUE(events_->wait("user_status 77 2 2"));

    // Hangup sends action 2 for 77, stops listens 1 and 2, and re-enters group 5. That re-entry is
    // the second listening event and the second group-info request.
    engine_->hangup();
    EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: hangup, reenter group"));
    EXPECT_TRUE(server_saw([](const std::vector<PeerPacket>& r) {
      return ServerScript::called_user_actions(r, 77, 2) == 1;
    }));
    EXPECT_TRUE(wait_listening(5, 2));
    EXPECT_EQ(stopped_listens(), (std::vector<int>{1, 2}));
    EXPECT_EQ(infos(5), 2u);
    EXPECT_EQ(poc().count_of("poc_stop_record"), row.records ? 1u : 0u);
    EXPECT_FALSE(engine_->is_speaking());
  }
}

TEST_F(EngineTest, FailedCallReportsAndReturnsToTheGroup) {
  start("default");
  init(5);
  // With port 0 in the call answer, the call fails. It is reported as status 1 for 77, and group 5
  // is entered again.
  ServerScript::set_call_port(peer_, 0);
  engine_->single_call(77);
  ASSERT_TRUE(events_->wait("user_status 77 2 1"));
  EXPECT_TRUE(wait_listening(5, 2));
  EXPECT_EQ(infos(5), 2u);
  EXPECT_FALSE(engine_->is_speaking());
}

TEST_F(EngineTest, NewCallReplacesTheRunningOne) {
  start("default");
  init(5);
  engine_->single_call(77);
  // Waiting for this line puts the second call in the middle of the first, after its target is set
  // but possibly before it has connected.
  ASSERT_TRUE(log_->wait_for(LogLevel::Info, "PttEngine: set current speaking info, recv_id: 77, "
                                             "recv_type: 0, media_addr: 127.0.0.1:20077", 4000));
  engine_->single_call(78);
  // The running call is cancelled: status 1 is reported for 77 and action 2 for 77 goes to the
  // server before 78 connects on 20078.
  EXPECT_TRUE(log_->has(LogLevel::Error, "PttEngine: single call, cancel current recv, current "
                                         "single call id: 77"));
  EXPECT_EQ(events_->count("user_status 77 2 1"), 1u);
  ASSERT_TRUE(log_->wait_for(LogLevel::Info, "PttEngine: single call success, recv_id: 78, "
                                             "media_addr: 127.0.0.1:20078", 4000));
  EXPECT_TRUE(server_saw([](const std::vector<PeerPacket>& r) {
    return ServerScript::called_user_actions(r, 77, 2) == 1;
  }));
}

TEST_F(EngineTest, PeerRefusalStopsTheCallListenAndKeepsTheIds) {
  start("default");
  init(5);
  ASSERT_NO_FATAL_FAILURE(place_call(77));
  settle();
  // Status 3 from the peer is reported as `user_status 77 2 1` and stops both the group and call
  // listens.
  ASSERT_TRUE(peer_.push(1030, 0, peer_msg::notify_user_status(77, 3, 42)));
  ASSERT_TRUE(events_->wait("user_status 77 2 1"));
  settle();
  EXPECT_EQ(stopped_listens(), (std::vector<int>{1, 2}));
  engine_->hangup();  // the call id was kept: hangup still finds it
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: hangup internal process, "
                                        "current_single_call_id: 77"));
}

// An incoming call while groups are active: the group exits wait for the server's answers,
// which "ptt-el" must keep receiving while the api thread waits.
TEST_F(EngineTest, IncomingCallWhileInGroupsDoesNotStallSignalling) {
  start("multi_group");
  init(5);
  enter(3);
  ASSERT_TRUE(peer_.push(1026, 0, peer_msg::user_called_notify(88, "127.0.0.1", 20088)));
  ASSERT_TRUE(events_->wait("user_called 88"));
  // Steady-clock ms of the first `user_called 88`, comparable with the `at_ms` stamped on packets
  // the peer received.
  const int64_t called_at = events_->first_at("user_called 88");

  // Both exits reached the server and were answered before the call was reported.
  for (uint32_t gid : {3u, 5u}) {
    SCOPED_TRACE(gid);
    bool seen = false;
    // Each exit request for group 3 and group 5 among these packets must have reached the server
    // before the call was reported.
    for (const auto& p : peer_.received(20)) {
      GroupUserActionReq m;
      if (p.parse(&m) && m.cmd() == 4 && m.groupid() == gid) {
        seen = true;
        EXPECT_LT(p.at_ms, called_at);
      }
    }
    EXPECT_TRUE(seen);
  }
  EXPECT_EQ(log_->count(LogLevel::Info, "ApiClient: exit group callback"), 2u);
  // The call is accepted with one action 1 for 88. Its listen is the third id handed out, after
  // groups 5 and 3.
  EXPECT_EQ(ServerScript::called_user_actions(record(), 88, 1), 1u);
  EXPECT_EQ(listen_of(88), 3);
  EXPECT_TRUE(engine_->is_speaking());
}

TEST_F(EngineTest, IncomingCallDuringACallReplacesItWithoutHangup) {
  start("default");
  init(5);
  ASSERT_NO_FATAL_FAILURE(place_call(77));
  // A connected call raises the talk flag, which makes the client refuse other callers;
  // once speech into the call has ended the next caller gets through.
  engine_->stop_speaking();
  ASSERT_TRUE(peer_.push(1026, 0, peer_msg::user_called_notify(88, "127.0.0.1", 20088)));
  ASSERT_TRUE(events_->wait("user_called 88"));
  settle();
  // The old call is replaced without any action 2 for 77. Hangup afterwards targets the new call
  // 88.
  EXPECT_EQ(ServerScript::called_user_actions(record(), 77, 2), 0u);
  engine_->hangup();
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: hangup internal process, "
                                        "current_single_call_id: 88"));
}

TEST_F(EngineTest, IncomingCallWhileSpeakingIsRefusedByTheClient) {
  start("default");
  init(5);
  // Speaking to a group raises the talk flag. The client itself then refuses the caller with
  // action 2 for 88, and no `user_called` event is raised.
  ASSERT_TRUE(engine_->start_speaking(5));
  ASSERT_TRUE(peer_.push(1026, 0, peer_msg::user_called_notify(88, "127.0.0.1", 20088)));
  ASSERT_TRUE(server_saw([](const std::vector<PeerPacket>& r) {
    return ServerScript::called_user_actions(r, 88, 2) == 1;
  }));
  ASSERT_TRUE(log_->wait_for(LogLevel::Error, "ApiClient: process user called push req failed, "
                                              "current is speaking", 4000));
  settle();
  EXPECT_EQ(events_->count("user_called 88"), 0u);
}

struct NothingActiveRow {
  // Name of the engine operation to call.
  const char* op;
  // Info line that operation must log when there is nothing to end.
  const char* line;
};
const NothingActiveRow kNothingActiveRows[] = {
    {"hangup", "PttEngine: current no active single call, cannot hangup"},
    {"temp_group_close", "PttEngine: current no active temp group, cannot close"},
};

TEST_F(EngineTest, EndingNothingOnlyLogs) {
  start("default");
  init(5);
  for (const auto& row : kNothingActiveRows) {
    SCOPED_TRACE(row.op);
    log_->clear();
    // The op name picks the method. Both end nothing, so neither may restore group listens.
    std::string(row.op) == "hangup" ? engine_->hangup() : engine_->temp_group_close();
    EXPECT_TRUE(log_->has(LogLevel::Info, row.line));
    EXPECT_FALSE(log_->has(LogLevel::Info, "PttEngine: restoring all group media listen"));
  }
  // Group 5 was never left, so no further group-info request was sent.
  EXPECT_EQ(infos(5), 1u);
}

// ---------------------------------------------------------------------------------------------
// Temporary group calls, member status

TEST_F(EngineTest, TempGroupCallRunsAndClosesBackToTheGroups) {
  for (const auto& row : kCallEditions) {
    SCOPED_TRACE(row.edition);
    restart(row.edition);
    init(5);
    // Members are given as a `;` list. The server receives the caller's own uin in front:
    // `1001;11;12`.
    engine_->temp_group_call("11;12");
    ASSERT_TRUE(log_->wait_for(LogLevel::Info, "PttEngine: temp group call success, t_gid: 900,"
                                               "start listen, media_addr: 127.0.0.1:20900", 4000));
    settle();
    EXPECT_EQ(ServerScript::temp_call_lists(record()), (std::vector<std::string>{"1001;11;12"}));
    EXPECT_EQ(listen_of(900), 2);
    EXPECT_TRUE(engine_->is_speaking());
    // Target 0 goes into the temporary group 900 with `recv_type` 1 and `enable_bid` 1.
    ASSERT_TRUE(engine_->start_speaking(0));
    const auto push = poc().calls_of("poc_create_push_stream");
    ASSERT_EQ(push.size(), 1u);
    EXPECT_EQ(push[0].recv_id, 900u);
    EXPECT_EQ(push[0].recv_type, 1);
    EXPECT_EQ(push[0].enable_bid, 1);
    const auto records = poc().calls_of("poc_start_record");
    ASSERT_EQ(records.size(), row.records ? 1u : 0u);
    if (row.records) {
      EXPECT_EQ(records[0].path.find(engine_->download_dir() + "temp_call_"), 0u);
    }

    // Sos during the call: reported, no alarm sound.
    ASSERT_TRUE(peer_.push(2082, 0, peer_msg::sos_recv(66, "n", 3, 4, 5)));
    // The event lists the last argument of `sos_recv` first: `sos_recv(66, "n", 3, 4, 5)` becomes
    // `sos 5 66 3 4`.
    ASSERT_TRUE(events_->wait("sos 5 66 3 4"));
    settle();
    EXPECT_TRUE(log_->has(LogLevel::Warn, "PttEngine: sos recv, current single call id: 0, "
                                          "current tmp gid: 900, not play sos.wav"));
    EXPECT_EQ(poc().count_of("poc_play_local_audio_file"), 0u);

    // Closing sends one close for 900, re-enters group 5 (second listening event), and stops
    // recording only in the recording edition.
    engine_->temp_group_close();
    EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: temp group close, gid: 900 reenter group5"));
    EXPECT_TRUE(wait_listening(5, 2));
    EXPECT_EQ(ServerScript::temp_call_closes(record()), (std::vector<uint32_t>{900}));
    EXPECT_EQ(poc().count_of("poc_stop_record"), row.records ? 1u : 0u);
  }
}

TEST_F(EngineTest, FailedTempGroupCallOnlyClearsTheIds) {
  start("default");
  init(5);
  // The rule answers every temp-call request with port 0 and group 901, which the engine treats as
  // failure.
  peer_.set_rule(1856, PeerRule::answer([](const PeerPacket&) {
    return peer_msg::call_group_user_rsp("127.0.0.1", 0, 901);
  }));
  engine_->temp_group_call("11");
  ASSERT_TRUE(log_->wait_for(LogLevel::Error, "temp group call failed, t_gid: 901", 4000));
  settle();
  // On failure only the ids are cleared. The groups left for the call are not entered again, so
  // nothing can be spoken into with target 0.
  EXPECT_EQ(infos(5), 1u);  // groups stay left
  EXPECT_FALSE(engine_->start_speaking(0));
}

TEST_F(EngineTest, GroupMemberStatusPushBecomesUserStatus) {
  start("default");
  init(5);
  // Each member entry becomes one `user_status` event. Entries `{31,1,5,1}` and `{32,0,5,2}` yield
  // `31 3 1` and `32 3 0`.
  ASSERT_TRUE(peer_.push(1862, 0, peer_msg::push_group_user_status(
                                      9, {{31, 1, 5, 1}, {32, 0, 5, 2}})));
  ASSERT_TRUE(events_->wait("user_status 32 3 0"));
  EXPECT_EQ(events_->count("user_status 31 3 1"), 1u);
}

// ---------------------------------------------------------------------------------------------
// SOS, heartbeat, multi-login, reconnect

TEST_F(EngineTest, SosWhileIdlePlaysTheAlarmInALoop) {
  start("default");
  init(5);
  ASSERT_TRUE(peer_.push(2082, 0, peer_msg::sos_recv(66, "n", 3, 4, 5)));
  ASSERT_TRUE(events_->wait("sos 5 66 3 4"));
  settle();
  const auto plays = poc().calls_of("poc_play_local_audio_file");
  ASSERT_EQ(plays.size(), 1u);
  // With no call or temp group running, the alarm file in the executable's folder is played, with
  // the flag set.
  EXPECT_EQ(plays[0].path, toolkit::exe_dir() + "sos.wav");
  EXPECT_TRUE(plays[0].flag);
  engine_->stop_local_file_play();
  EXPECT_EQ(poc().call_names().back(), "poc_stop_local_audio_file");
}

TEST_F(EngineTest, HeartbeatTimeoutRejoinsTheGroupOfTheListen) {
  start("default");
  init(5);
  // Listen 1 belongs to group 5, so group 5 is joined again under the new listen id 2. The old
  // listen is not stopped.
  ASSERT_TRUE(poc().fire_heartbeat_timeout(1));
  EXPECT_TRUE(log_->has(LogLevel::Error, "PttEngine: heartbeat timeout, listen_id: 1"));
  EXPECT_TRUE(log_->has(LogLevel::Error, "PttEngine: rejoining group 5 due to heartbeat timeout"));
  EXPECT_TRUE(wait_listening(5, 2));
  EXPECT_EQ(listen_of(5), 2);
  EXPECT_TRUE(stopped_listens().empty());  // the old listen is replaced, not stopped

  // Listen 42 belongs to no group, so the rejoin names group 0.
  ASSERT_TRUE(poc().fire_heartbeat_timeout(42));
  EXPECT_TRUE(log_->has(LogLevel::Error, "PttEngine: rejoining group 0 due to heartbeat timeout"));
  settle();
  EXPECT_EQ(peer_.count(517), 2u);
}

// Multi-login arrives as a ping answer; the loop's clock drives the ping.
TEST_F(EngineTest, MultiLoginWhileSpeakingResetsEverything) {
  ManualClock& loop_clock = loop_clock_;
  // Only the event loop gets the manual clock. Its pings advance in 5000 ms steps.
  start("default", nullptr, &loop_clock);
  init(5);
  ASSERT_NO_FATAL_FAILURE(place_call(77));
  ASSERT_TRUE(engine_->start_speaking(0));
  // Ping answers now carry -4, which the engine reports as `multi_login`.
  peer_.set_ping_reply(-4, "peer-key");
  const size_t pings = peer_.count(17);
  loop_clock.advance(5000);
  // Moving the clock alone does not wake the loop. A harmless push makes it check its timers and
  // send the next ping.
  wake_loop();
  ASSERT_TRUE(peer_.wait_for_count(17, pings + 1, test_timeout(4000)));
  ASSERT_TRUE(events_->wait("multi_login"));
  settle();
  EXPECT_TRUE(log_->has(LogLevel::Error, "PttEngine: multi login"));
  EXPECT_FALSE(engine_->is_speaking());
  // One hangup direct, a second one from the reset.
  EXPECT_TRUE(server_saw([](const std::vector<PeerPacket>& r) {
    return ServerScript::called_user_actions(r, 77, 2) == 2;
  }));
  EXPECT_EQ(engine_->group_info_text(),
            "PttEngine: group info map size: 0, current_group_id: 0, active_groups_count: 0\n"
            "Active groups: []");
}

// A silent server: after two minutes without answers the engine reconnects and re-enters only
// the current group; the reconnect must get its pings through "ptt-el" to succeed.
TEST_F(EngineTest, ReconnectAfterSilentLinkSucceedsAndReentersTheCurrentGroup) {
  ManualClock& loop_clock = loop_clock_;
  // Only the loop's clock is manual, so the two minutes of silence are simulated in ping steps
  // inside `silence_until_reconnect`.
  start("multi_group", nullptr, &loop_clock);
  init(5);
  enter(3);
  const size_t online = peer_.count(769);
  silence_until_reconnect(loop_clock);
  // A reconnect that succeeds sends a new online status. Only the current group 5 is entered
  // again, and group 3 gets no new info request.
  ASSERT_TRUE(peer_.wait_for_count(769, online + 1, test_timeout(6000)));
  EXPECT_TRUE(wait_listening(5, 2));
  EXPECT_EQ(infos(3), 1u);
  EXPECT_EQ(engine_->group_info_text().find("PttEngine: group info map size: 1, "
                                            "current_group_id: 5"), 0u);
}

TEST_F(EngineTest, ReconnectDuringACallEndsTheCall) {
  ManualClock& loop_clock = loop_clock_;
  start("default", nullptr, &loop_clock);
  init(5);
  ASSERT_NO_FATAL_FAILURE(place_call(77));
  silence_until_reconnect(loop_clock);
  // A call in progress does not remove group 5 as the current group, so the reconnect enters it
  // again.
  EXPECT_TRUE(wait_listening(5, 2));  // the group survives a call as the current one
  EXPECT_TRUE(server_saw([](const std::vector<PeerPacket>& r) {
    return ServerScript::called_user_actions(r, 77, 2) == 1;
  }));
  // The reconnect hung up 77 once and cleared the call, so a later hangup finds nothing to end.
  EXPECT_FALSE(engine_->is_speaking());
  engine_->hangup();
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: current no active single call, cannot hangup"));
}

// ---------------------------------------------------------------------------------------------
// Threads and lifetime

TEST_F(EngineTest, TalkCallbacksDuringGroupChangesAreSafe) {
  start("multi_group");
  init(5);
  std::atomic<bool> done{false};
  // Callbacks fire on their own thread over listen ids 1 to 4 while the test enters and leaves
  // groups 3 and 7.
  std::thread library([&] {
    for (int i = 0; i < 400 && !done; ++i) {
      poc().fire_speaker_start(1 + i % 4, 4000);
      poc().fire_local_pushing();
    }
  });
  for (int i = 0; i < 5; ++i) {
    enter(3);
    enter(7);
    engine_->group_out(3);
    engine_->group_out(7);
  }
  // Stops the firing thread early if the group changes finish before its 400 rounds.
  done = true;
  library.join();
  settle();
  // After all changes only group 5, entered by init, is left in the table.
  EXPECT_EQ(engine_->group_info_text().find("PttEngine: group info map size: 1, "), 0u);
}

TEST_F(EngineTest, DestructionWithWorkInFlightEndsCleanly) {
  start("multi_group");
  init(5);
  enter(3);
  for (uint32_t i = 0; i < 5; ++i) {
    // Member-status pushes and incoming calls are queued at the server, so the engine is destroyed
    // while handling them.
    ASSERT_TRUE(peer_.push(1862, 0, peer_msg::push_group_user_status(9, {{40 + i, 1, 5, 1}})));
    ASSERT_TRUE(peer_.push(1026, 0, peer_msg::user_called_notify(80 + i, "127.0.0.1", 20080)));
  }
  std::thread library([&] {
    for (int i = 0; i < 50; ++i) poc().fire_speaker_start(1, 4000);
  });
  // The engine is destroyed while the library thread is still firing callbacks at it.
  engine_.reset();
  library.join();
  EXPECT_FALSE(poc().has_observer());
  // The api thread still runs and the engine's timer is harmless.
  std::atomic<bool> ran{false};
  // `post_and_wait` returns only after the task has run, which shows the api thread survived the
  // engine.
  task_->post_and_wait([&] { ran = true; });
  EXPECT_TRUE(ran);
}

TEST_F(EngineTest, LogoutResetsMediaButKeepsTheLink) {
  start("default");
  init(5);
  ASSERT_TRUE(engine_->start_speaking(5));
  // `logout` stops listen 1, ends speech and empties the group table.
  engine_->logout();
  EXPECT_FALSE(engine_->is_speaking());
  EXPECT_EQ(stopped_listens(), (std::vector<int>{1}));
  EXPECT_EQ(engine_->group_info_text(),
            "PttEngine: group info map size: 0, current_group_id: 0, active_groups_count: 0\n"
            "Active groups: []");
  // Entering group 7 still works, so the link to the server stayed up.
  enter(7);  // the link is still up
}

#if PTT_DCHECKS
// A body reached from a thread other than the api thread (here the test's own) is caught
// before it touches the group table.
TEST(EngineDeathTest, BodyOffTheApiThreadIsCaught) {
  // The `threadsafe` style re-runs the test binary for the death statement, so the child does not
  // start with the threads the engine creates.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The check's line goes to the log, which has no channel here.
  EXPECT_DEATH(
      {
        TaskThread api;
        PttEngine engine(&api, nullptr, 9);
        PttEngineTestAccess::group_out(engine, 5);
      },
      "");
}
#endif

}  // namespace
}  // namespace test
}  // namespace ptt
