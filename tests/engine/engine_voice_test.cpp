// Voice messages through the engine: the batch and the playback download against a loopback
// HTTP server serving the SILK vectors, with the media library double playing the result.
// The batch rules themselves are covered where the batch is built; here the engine's wiring:
// its download folder, one signal_download_done per batch, the play and stop calls.
#include <filesystem>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "loopback_http_server.h"
#include "temp_dir.h"

namespace ptt {
namespace test {
namespace {

using toolkit::LogLevel;

const std::string kSilkData = PTT_SILK_TEST_DATA;

class EngineVoiceTest : public EngineTest {
 protected:
  void SetUp() override {
    // /v/NAME serves tests/data/silk/NAME; anything else is an HTML 404 page.
    server_.routes().Get(R"(/v/([A-Za-z0-9_.]+))",
                         [](const httplib::Request& req, httplib::Response& res) {
                           const std::string bytes = read_file(kSilkData + "/" + req.matches[1].str());
                           if (bytes.empty()) {
                             res.status = 404;
                             res.set_content("<html>404 Not Found</html>", "text/html");
                           } else {
                             res.set_content(bytes, "application/octet-stream");
                           }
                         });
    ASSERT_TRUE(server_.start());
    start("default");
    // A folder of its own inside the engine's download folder, removed afterwards.
    group_ = "voice_test_" + std::to_string(::getpid());
    folder_ = engine_->download_dir() + group_;
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
    EngineTest::TearDown();
  }
  std::string url(const std::string& name) const { return server_.url("/v/" + name); }

  LoopbackHttpServer server_;
  std::string group_;
  std::string folder_;
};

TEST_F(EngineVoiceTest, BatchConvertsIntoTheGroupFolderAndSignalsOnce) {
  engine_->download_file_and_trans({url("pub01_wasm_nb_8k.silk"), url("pub03_wasm_wb_16k.silk")},
                                   {"first.mp3", "second.mp3"}, group_);
  // Raised before the call returned, exactly once.
  EXPECT_EQ(events_->all(), std::vector<std::string>{"download_done 1"});
  EXPECT_GT(std::filesystem::file_size(folder_ + "/first.mp3"), 0u);
  EXPECT_GT(std::filesystem::file_size(folder_ + "/second.mp3"), 0u);
  // The downloaded SILK files are gone.
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/pub01_wasm_nb_8k.silk"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/pub03_wasm_wb_16k.silk"));
  EXPECT_TRUE(log_->has(LogLevel::Info,
                        "PttEngine: download file and trans, download_dir: " + folder_));
}

TEST_F(EngineVoiceTest, FailingBatchSignalsFalseOnceAndKeepsEarlierFiles) {
  engine_->download_file_and_trans(
      {url("pub01_wasm_nb_8k.silk"), url("missing.silk"), url("pub03_wasm_wb_16k.silk")},
      {"one.mp3", "two.mp3", "three.mp3"}, group_);
  EXPECT_EQ(events_->all(), std::vector<std::string>{"download_done 0"});
  EXPECT_TRUE(std::filesystem::exists(folder_ + "/one.mp3"));
  // The 404 page was stored, then refused by the SILK header check: no MP3 for it, and the
  // third item was never tried.
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/two.mp3"));
  EXPECT_FALSE(std::filesystem::exists(folder_ + "/three.mp3"));

  events_->clear();
  engine_->download_file_and_trans({url("a.silk")}, {}, group_);
  EXPECT_EQ(events_->all(), std::vector<std::string>{"download_done 0"});
  EXPECT_TRUE(log_->has(LogLevel::Error, "PttEngine: download_file_and_trans, url size != name size"));
}

TEST_F(EngineVoiceTest, PlayDownloadsIntoPlaySilkAndPlaysItOnce) {
  const std::string play_path = engine_->download_dir() + "play.silk";
  engine_->play_url_file(url("pub01_wasm_nb_8k.silk"));
  engine_->play_url_file(url("pub07_sdk_12k_60ms_7kbps.silk"));
  // The second download replaced the first.
  EXPECT_EQ(read_file(play_path), read_file(kSilkData + "/pub07_sdk_12k_60ms_7kbps.silk"));
  const auto plays = PocDouble::instance().calls_of("poc_play_local_audio_file");
  ASSERT_EQ(plays.size(), 2u);
  for (const auto& call : plays) {
    EXPECT_EQ(call.path, play_path);
    EXPECT_FALSE(call.flag);
  }

  engine_->stop_local_file_play();
  EXPECT_EQ(PocDouble::instance().calls_of("poc_stop_local_audio_file").size(), 1u);
  EXPECT_TRUE(log_->has(LogLevel::Info, "PttEngine: ptt engine stop local file play"));
  std::remove(play_path.c_str());
}

TEST_F(EngineVoiceTest, FailedPlayDownloadPlaysNothing) {
  // Nothing listens on port 1 of the loopback address.
  const std::string bad = "http://127.0.0.1:1/v/x.silk";
  engine_->play_url_file(bad);
  EXPECT_TRUE(PocDouble::instance().calls_of("poc_play_local_audio_file").empty());
  EXPECT_TRUE(log_->has(LogLevel::Error, "PttEngine: play_url_file, url:" + bad +
                                             " download failed, err_msg:Couldn't connect to server"));
}

}  // namespace
}  // namespace test
}  // namespace ptt
