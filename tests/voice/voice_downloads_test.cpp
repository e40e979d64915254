// download_and_convert_batch and download_for_play against a loopback HTTP server serving the
// SILK vectors: the batch rules, the stop at the first failing item, page-supplied names and
// group names that would leave the download folder, and the playback file.
#include "media/voice_downloads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "log/log_capture.h"
#include "loopback_http_server.h"
#include "media/audio_transcoding.h"
#include "media/http_downloader.h"
#include "mp3_probe.h"
#include "temp_dir.h"

namespace ptt {
namespace {

using toolkit::LogLevel;

// The SILK vectors folder comes from the build; the loopback route serves files from it.
const std::string kSilkData = PTT_SILK_TEST_DATA;

// Every path below `root`, relative to it, directories with a trailing "/".
std::set<std::string> tree(const std::string& root) {
  // A set makes the comparison independent of the order in which the iterator walks. The trailing
  // "/" tells an empty folder apart from a file with the same name.
  std::set<std::string> out;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::string rel = std::filesystem::relative(entry.path(), root).string();
    if (entry.is_directory()) rel += "/";
    out.insert(rel);
  }
  return out;
}

class VoiceDownloadsTest : public ::testing::Test {
 protected:
  // The handler counts every request, including those answered with 404. The route pattern admits
  // no "/", so only files directly in the vectors folder can be served. An empty or missing file
  // gets an HTML 404 page, which the batch test uses as a bad voice message. The counter is atomic
  // because the handler may run on the server's own thread.
  void SetUp() override {
    auto& s = server.routes();
    // /v/NAME serves tests/data/silk/NAME.
    s.Get(R"(/v/([A-Za-z0-9_.]+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++requests;
      const std::string bytes = test::read_file(kSilkData + "/" + req.matches[1].str());
      if (bytes.empty()) {
        res.status = 404;
        res.set_content("<html>404 Not Found</html>", "text/html");
      } else {
        res.set_content(bytes, "application/octet-stream");
      }
    });
    ASSERT_TRUE(server.start());
    // The download folder ends in "/", and the tests append group names straight onto it.
    download_dir = root.path() + "/download/";
    ASSERT_TRUE(std::filesystem::create_directory(download_dir));
  }

  std::string url(const std::string& name) const { return server.url("/v/" + name); }

  test::LoopbackHttpServer server;
  std::atomic<int> requests{0};
  test::TempDir root;
  std::string download_dir;
  HttpDownloader downloader;
  AudioTranscoding transcoder;
};

TEST_F(VoiceDownloadsTest, BatchRules) {
  const std::string u1 = url("pub01_wasm_nb_8k.silk");
  const std::string u2 = url("pub03_wasm_wb_16k.silk");
  const std::string capital = url("pub03_wasm_wb_16k.SILK");
  const std::string refused = "http://127.0.0.1:1/a.silk";  // port 1: nothing listens there
  const std::string page = url("no_such_vector.silk");     // answers 404 with a page
  struct Row {
    const char* name;
    std::vector<std::string> urls;
    std::vector<std::string> names;
    bool ok;
    std::string error;  // the one error line expected, "" for none
    int requests;
    std::set<std::string> folder_after;  // entries of the batch folder afterwards
  };
  // The capital-extension row shows that the ".silk" check is case-sensitive. That row also shows
  // the batch stops at the first bad item, leaving only a.mp3. The refused-connection row keeps
  // the a.silk left by the downloader, while the 404-page row leaves the folder empty.
  const Row rows[] = {
      {"two empty lists", {}, {}, true, "", 0, {}},
      {"lists of different lengths", {u1, u2}, {"a.mp3"}, false,
       "PttEngine: download_file_and_trans, url size != name size", 0, {}},
      {"every item converted, SILK files deleted", {u1, u2}, {"a.mp3", "b.mp3"}, true, "", 2,
       {"a.mp3", "b.mp3"}},
      {"capital extension at item 2 stops the batch after item 1", {u1, capital, u2},
       {"a.mp3", "b.mp3", "c.mp3"}, false,
       "PttEngine: download file, filename is not silk, filename:" + capital, 1, {"a.mp3"}},
      {"url shorter than the extension", {"silk"}, {"a.mp3"}, false,
       "PttEngine: download file, filename is not silk, filename:silk", 0, {}},
      {"url without a slash", {"voice.silk"}, {"a.mp3"}, false,
       "PttEngine: download file, url:voice.silk extract filename failed", 0, {}},
      {"download failure", {refused}, {"a.mp3"}, false,
       "PttEngine: download file, url:" + refused + " download failed, err_msg:" +
           "Couldn't connect to server",
       0, {"a.silk"}},  // whatever the downloader wrote stays
      {"error page saved as the voice message", {page}, {"a.mp3"}, false,
       "silk file readable failed", 1, {}},
      {"name is the downloaded file's name", {u1}, {"pub01_wasm_nb_8k.silk"}, false,
       "PttEngine: download file, url:" + u1 +
           " file name equals the downloaded file's name:pub01_wasm_nb_8k.silk",
       0, {}},
  };
  // The group folder is removed before each row so folder_after reflects that row alone.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string group = "g";
    std::filesystem::remove_all(download_dir + group);
    requests = 0;
    test::ScopedLogCapture log;
    EXPECT_EQ(download_and_convert_batch(downloader, transcoder, download_dir, row.urls,
                                         row.names, group),
              row.ok);
    // Every row expects this info line, including the mismatched-lists row, so the batch logs its
    // folder before checking the list lengths.
    EXPECT_TRUE(log->has(LogLevel::Info,
                         "PttEngine: download file and trans, download_dir: " + download_dir + group));
    if (row.error.empty()) {
      // An empty needle matches any text, so this asserts that no error line was logged at all.
      EXPECT_FALSE(log->has_containing(LogLevel::Error, ""));
    } else {
      EXPECT_TRUE(log->has(LogLevel::Error, row.error)) << row.error;
    }
    // A refused connection never reaches the server and counts 0. The 404 page counts 1, and name
    // checks that fail before downloading count 0.
    EXPECT_EQ(requests.load(), row.requests);
    // The group folder exists after every row, even the empty and rejected ones, so the batch
    // creates it before any item is checked.
    ASSERT_TRUE(std::filesystem::is_directory(download_dir + group));
    EXPECT_EQ(tree(download_dir + group), row.folder_after);
    for (const auto& made : row.folder_after) {
      // Only entries longer than the suffix and ending in ".mp3" are decoded.
      if (made.size() > 4 && made.compare(made.size() - 4, 4, ".mp3") == 0) {
        const auto probe = test::probe_mp3(download_dir + group + "/" + made);
        EXPECT_TRUE(probe.ok) << made << ": " << probe.error;
      }
    }
  }
}

TEST_F(VoiceDownloadsTest, NamesAndGroupNamesNeverLeaveTheDownloadFolder) {
  const std::string u1 = url("pub01_wasm_nb_8k.silk");
  // Each bad name is rejected before any request is made. The empty group folder "download/g/"
  // still exists afterwards, so the folder is made before the name is validated.
  const std::string bad_names[] = {"../a.mp3", "../../a.mp3", "x/a.mp3", "/tmp/a.mp3", "..", ".",
                                   "", "..\\a.mp3"};
  for (const auto& name : bad_names) {
    SCOPED_TRACE(name);
    test::ScopedLogCapture log;
    requests = 0;
    EXPECT_FALSE(download_and_convert_batch(downloader, transcoder, download_dir, {u1}, {name}, "g"));
    EXPECT_TRUE(log->has(LogLevel::Error,
                         "PttEngine: download file, url:" + u1 + " invalid file name:" + name));
    EXPECT_EQ(requests.load(), 0);
    EXPECT_EQ(tree(root.path()), (std::set<std::string>{"download/", "download/g/"}));
  }
  // The group folder is removed so the group checks below can prove that a bad group creates
  // nothing.
  std::filesystem::remove_all(download_dir + "g");

  // A bad group is refused before the info line and before any folder is made, leaving only
  // "download/".
  const std::string bad_groups[] = {"..", "../outside", "a/b", "/tmp/abs", "a\\..\\..", "."};
  for (const auto& group : bad_groups) {
    SCOPED_TRACE(group);
    test::ScopedLogCapture log;
    requests = 0;
    EXPECT_FALSE(
        download_and_convert_batch(downloader, transcoder, download_dir, {u1}, {"a.mp3"}, group));
    EXPECT_TRUE(log->has(LogLevel::Error,
                         "PttEngine: download_file_and_trans, invalid group name:" + group));
    EXPECT_FALSE(log->has_containing(LogLevel::Info, "download file and trans"));
    EXPECT_EQ(requests.load(), 0);
    EXPECT_EQ(tree(root.path()), (std::set<std::string>{"download/"}));
  }

  // The download folder itself (no group name) is inside.
  EXPECT_TRUE(download_and_convert_batch(downloader, transcoder, download_dir, {u1}, {"a.mp3"}, ""));
  // An empty group writes straight into the download folder, and the downloaded .silk file is
  // deleted after conversion.
  EXPECT_EQ(tree(root.path()), (std::set<std::string>{"download/", "download/a.mp3"}));
}

// download_for_play always saves to download_dir + "play.silk", whatever the URL's file name, and
// returns that path. A second call replaces the file's contents, and a failed download returns an
// empty string.
TEST_F(VoiceDownloadsTest, PlaybackFileIsOverwrittenEachTime) {
  const std::string path = download_for_play(downloader, download_dir, url("pub01_wasm_nb_8k.silk"));
  EXPECT_EQ(path, download_dir + "play.silk");
  EXPECT_EQ(test::read_file(path), test::read_file(kSilkData + "/pub01_wasm_nb_8k.silk"));
  EXPECT_EQ(download_for_play(downloader, download_dir, url("pub07_sdk_12k_60ms_7kbps.silk")), path);
  EXPECT_EQ(test::read_file(path), test::read_file(kSilkData + "/pub07_sdk_12k_60ms_7kbps.silk"));

  test::ScopedLogCapture log;
  const std::string refused = "http://127.0.0.1:1/a.silk";
  EXPECT_EQ(download_for_play(downloader, download_dir, refused), "");
  EXPECT_TRUE(log->has(LogLevel::Error, "PttEngine: play_url_file, url:" + refused +
                                            " download failed, err_msg:Couldn't connect to server"));
}

}  // namespace
}  // namespace ptt
