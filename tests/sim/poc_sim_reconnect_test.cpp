// poc-sim silent for longer than the console's liveness limit (two minutes): the console gives
// the session up, connects again once the simulator answers, and enters its group again.
#include <json/json.h>

#include <gtest/gtest.h>

#include "sim_processes.h"
#include "temp_dir.h"

namespace ptt {
namespace test {
namespace {

TEST(PocSimSlow, ConsoleReconnectsAfterSignallingSilence) {
  TempDir dir;
  SimProcess sim(dir.path(), "127.0.13.40");
  ASSERT_TRUE(sim.ready()) << sim.log();
  TempDir cli_dir;
  CliProcess cli(cli_dir.path());
  cli.send("init 127.0.13.40 10001 1");
  const std::string entered = "{\"event\":\"enter_group_result\",\"group_name\":\"Alpha Team\",\"group_id\":1}";
  ASSERT_TRUE(cli.expect(entered));
  ASSERT_TRUE(sim.control("/sim/silence", "{\"what\":\"signalling\",\"seconds\":125}"));
  // 120 s of silence, the next 5 s ping tick, up to three connect attempts a second apart.
  EXPECT_TRUE(cli.expect(entered, 180000));
  EXPECT_TRUE(sim.wait_state([](const Json::Value& s) {
    return s["counters"]["logins"].asUInt() == 2 && s["sessions"].size() == 1 &&
           s["sessions"][0]["groups"].size() == 1;
  }));
  EXPECT_EQ(cli.quit(), 0);
}

}  // namespace
}  // namespace test
}  // namespace ptt
