// HttpDownloader against a real HTTP server on 127.0.0.1 inside the test: bodies stored as they
// come (error pages too), redirects, connection and write failures with libcurl's own texts,
// cut-off bodies, peer verification for https, several downloads at once.
#include "media/http_downloader.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "loopback_http_server.h"
#include "temp_dir.h"

namespace ptt {
namespace {

using test::read_file;

const std::string kVoice = std::string("#!SILK\n") + std::string(3000, '\x5a');
const std::string kNotFoundPage = "<html><body><h1>404 Not Found</h1></body></html>";

// A server side that sends a byte now and then, and gives up at once when the test ends.
class Trickle {
 public:
  // Sends bytes bytes with gap between them, as chunks of a body without a length.
  void serve(httplib::Response& res, int bytes, std::chrono::milliseconds gap) {
    res.set_chunked_content_provider(
        "application/octet-stream", [this, bytes, gap](size_t offset, httplib::DataSink& sink) {
          if (offset > 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            if (cv_.wait_for(lock, gap, [this] { return stopped_; })) return false;
          }
          if (offset >= static_cast<size_t>(bytes)) {
            sink.done();
            return true;
          }
          return sink.write("t", 1);
        });
  }
  void stop() {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// A body without a length, sent in pieces of at most 1000 bytes.
void serve_chunked(httplib::Response& res, size_t size) {
  res.set_chunked_content_provider(
      "application/octet-stream", [size](size_t offset, httplib::DataSink& sink) {
        if (offset >= size) {
          sink.done();
          return true;
        }
        const std::string piece(std::min<size_t>(1000, size - offset), 'k');
        return sink.write(piece.data(), piece.size());
      });
}

// The routes the tests use.
void add_routes(httplib::Server& s) {
  s.Get("/voice/a.silk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kVoice, "application/octet-stream");
  });
  s.Get("/missing.silk", [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content(kNotFoundPage, "text/html");
  });
  s.Get("/empty.silk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("", "application/octet-stream");
  });
  s.Get("/big.silk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(256 * 1024, 'b'), "application/octet-stream");
  });
  s.Get("/moved301.silk", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/voice/a.silk", 301);
  });
  s.Get("/moved302.silk", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/moved301.silk", 302);
  });
  s.Get("/loop.silk", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("/loop.silk", 302);
  });
  s.Get("/to_file.silk", [](const httplib::Request&, httplib::Response& res) {
    res.set_redirect("file:///etc/hostname", 302);
  });
  s.Get("/chunked2000.silk",
        [](const httplib::Request&, httplib::Response& res) { serve_chunked(res, 2000); });
  s.Get("/chunked2001.silk",
        [](const httplib::Request&, httplib::Response& res) { serve_chunked(res, 2001); });
  // Announces 4000 bytes, sends 1000 and hangs up.
  s.Get("/cut.silk", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(4000, "application/octet-stream",
                             [](size_t offset, size_t, httplib::DataSink& sink) {
                               if (offset > 0) return false;
                               const std::string part(1000, 'c');
                               sink.write(part.data(), part.size());
                               return true;
                             });
  });
}

std::string curl_text(CURLcode code) { return curl_easy_strerror(code); }

// A TCP socket bound to a free port of 127.0.0.1 (its address in *addr), or -1.
int bind_loopback_tcp(sockaddr_in* addr) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(*addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(addr), sizeof(*addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class HttpDownloaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    add_routes(server.routes());
    server.routes().Get("/stalled.silk", [this](const httplib::Request&, httplib::Response& res) {
      trickle.serve(res, 10, std::chrono::milliseconds(5000));
    });
    server.routes().Get("/slow.silk", [this](const httplib::Request&, httplib::Response& res) {
      trickle.serve(res, 5, std::chrono::milliseconds(200));
    });
    ASSERT_TRUE(server.start());
  }
  void TearDown() override { trickle.stop(); }

  Trickle trickle;
  test::LoopbackHttpServer server;
  test::TempDir dir;
  HttpDownloader downloader;
};

TEST_F(HttpDownloaderTest, BodiesAreStoredAsTheyComeWhateverTheStatus) {
  struct Row {
    const char* path;
    std::string body;
  };
  // The status is not looked at: a 404 page is a success and lands in the file; redirects
  // (301, and 302 to a 301) end at the final resource.
  const Row rows[] = {{"/voice/a.silk", kVoice},
                      {"/missing.silk", kNotFoundPage},
                      {"/empty.silk", ""},
                      {"/moved301.silk", kVoice},
                      {"/moved302.silk", kVoice}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string path = dir.file("out.silk");
    test::write_file(path, "stale content that must be truncated away");
    const DownloadResult result = downloader.download(server.url(row.path), path);
    EXPECT_TRUE(result.success);
    EXPECT_EQ(result.err_msg, "");
    EXPECT_EQ(read_file(path), row.body);
  }
}

TEST_F(HttpDownloaderTest, FailuresCarryLibcurlsText) {
  // A port nobody listens on: bind one, learn its number, close it.
  sockaddr_in addr{};
  const int fd = bind_loopback_tcp(&addr);
  ASSERT_GE(fd, 0);
  const int closed_port = ntohs(addr.sin_port);
  ::close(fd);

  struct Row {
    const char* name;
    std::string url;
    std::string path;
    std::string err_msg;
    std::string file_after;  // "-" when no file may exist
  };
  const std::string missing_dir = dir.path() + "/no/such/dir/a.silk";
  const Row rows[] = {
      {"closed port", "http://127.0.0.1:" + std::to_string(closed_port) + "/a.silk",
       dir.file("closed.silk"), curl_text(CURLE_COULDNT_CONNECT), ""},
      // The transfer stops at the first data that cannot be stored.
      {"missing directory", server.url("/voice/a.silk"), missing_dir, curl_text(CURLE_WRITE_ERROR),
       "-"},
      // No data ever reaches the callback; the missing file must not pass as a download.
      {"missing directory, empty body", server.url("/empty.silk"), missing_dir,
       "Cannot open output file", "-"},
      // What arrived before the server hung up stays on disk.
      {"body cut off", server.url("/cut.silk"), dir.file("cut.silk"), curl_text(CURLE_PARTIAL_FILE),
       std::string(1000, 'c')},
      {"redirect loop", server.url("/loop.silk"), dir.file("loop.silk"),
       curl_text(CURLE_TOO_MANY_REDIRECTS), ""},
      {"redirect to a local file", server.url("/to_file.silk"), dir.file("local.silk"),
       curl_text(CURLE_UNSUPPORTED_PROTOCOL), ""},
      {"not http", "file:///etc/hostname", dir.file("direct.silk"),
       curl_text(CURLE_UNSUPPORTED_PROTOCOL), ""},
      // A full disk: a large body fails inside the transfer, a small one when the file closes.
      {"disk full, large body", server.url("/big.silk"), "/dev/full", curl_text(CURLE_WRITE_ERROR),
       "-"},
      {"disk full, small body", server.url("/voice/a.silk"), "/dev/full", "Failed to write to file",
       "-"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const DownloadResult result = downloader.download(row.url, row.path);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.err_msg, row.err_msg);
    if (row.file_after == "-") {
      if (row.path != "/dev/full") {
        EXPECT_FALSE(test::file_exists(row.path));
      }
    } else {
      EXPECT_EQ(read_file(row.path), row.file_after);
    }
  }
}

// Real time (about 3 s): a listener whose backlog is full drops new connection attempts, like
// an unreachable host, so only the connect time-out ends the attempt.
TEST_F(HttpDownloaderTest, UnansweredConnectEndsAtTheConnectTimeout) {
  sockaddr_in addr{};
  const int listener = bind_loopback_tcp(&addr);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    ASSERT_GE(fd, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));  // in progress or queued
    fillers.push_back(fd);
  }
  const std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/a.silk";
  const DownloadResult result = downloader.download(url, dir.file("a.silk"));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.err_msg, curl_text(CURLE_OPERATION_TIMEDOUT));
  for (int fd : fillers) ::close(fd);
  ::close(listener);
}

TEST_F(HttpDownloaderTest, DefaultLimits) {
  const DownloadLimits limits = downloader.limits();
  EXPECT_EQ(limits.low_speed_bytes_per_s, 1);
  EXPECT_EQ(limits.low_speed_seconds, 30);
  EXPECT_EQ(limits.max_body_bytes, 64 * 1024 * 1024);
  EXPECT_EQ(limits.ca_file, "");
}

// Real time, with the stall limit shortened to 1 s: a server that sends its headers and then a
// byte every 5 s ends the transfer as a time-out and its file is removed; a server that is
// slow but keeps moving is waited for.
TEST_F(HttpDownloaderTest, StalledTransferFailsAndItsFileIsRemoved) {
  DownloadLimits limits;
  limits.low_speed_seconds = 1;
  HttpDownloader impatient(limits);
  const std::string path = dir.file("stalled.silk");
  const auto start = std::chrono::steady_clock::now();
  const DownloadResult result = impatient.download(server.url("/stalled.silk"), path);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("stalled transfer ended after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.err_msg, curl_text(CURLE_OPERATION_TIMEDOUT));
  EXPECT_FALSE(test::file_exists(path));

  const DownloadResult slow = impatient.download(server.url("/slow.silk"), dir.file("slow.silk"));
  EXPECT_TRUE(slow.success) << slow.err_msg;
  EXPECT_EQ(read_file(dir.file("slow.silk")), "ttttt");
}

TEST_F(HttpDownloaderTest, BodiesOverTheCapFailAndAreRemoved) {
  DownloadLimits limits;
  limits.max_body_bytes = 2000;
  HttpDownloader capped(limits);
  struct Row {
    const char* path;
    bool ok;
  };
  // With a length (refused before the body) and without one (stopped as it arrives).
  const Row rows[] = {{"/voice/a.silk", false},
                      {"/big.silk", false},
                      {"/chunked2001.silk", false},
                      {"/chunked2000.silk", true},
                      {"/moved302.silk", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.path);
    const std::string path = dir.file("capped.silk");
    const DownloadResult result = capped.download(server.url(row.path), path);
    EXPECT_EQ(result.success, row.ok);
    if (row.ok) {
      EXPECT_EQ(read_file(path), std::string(2000, 'k'));
    } else {
      EXPECT_EQ(result.err_msg, curl_text(CURLE_FILESIZE_EXCEEDED));
      EXPECT_FALSE(test::file_exists(path));
    }
  }
}

TEST_F(HttpDownloaderTest, RedirectFromHttpsToHttpIsRefused) {
  const std::string data = PTT_VOICE_TEST_DATA;
  test::LoopbackHttpServer tls(std::make_unique<httplib::SSLServer>(
      (data + "/self_signed_cert.pem").c_str(), (data + "/self_signed_key.pem").c_str()));
  add_routes(tls.routes());
  const std::string plain_voice = server.url("/voice/a.silk");
  tls.routes().Get("/to_http.silk", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(plain_voice, 302);
  });
  ASSERT_TRUE(tls.start());
  const std::string secure_voice = tls.url("/voice/a.silk", "https");
  server.routes().Get("/to_https.silk", [&](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(secure_voice, 302);
  });
  DownloadLimits limits;
  limits.ca_file = data + "/self_signed_cert.pem";
  HttpDownloader trusting(limits);

  struct Row {
    std::string url;
    bool ok;
  };
  const Row rows[] = {{tls.url("/voice/a.silk", "https"), true},
                      {tls.url("/moved302.silk", "https"), true},  // https to https
                      {server.url("/to_https.silk"), true},
                      {tls.url("/to_http.silk", "https"), false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    const std::string path = dir.file("r.silk");
    const DownloadResult result = trusting.download(row.url, path);
    EXPECT_EQ(result.success, row.ok) << result.err_msg;
    if (row.ok) {
      EXPECT_EQ(read_file(path), kVoice);
    } else {
      EXPECT_EQ(result.err_msg, curl_text(CURLE_UNSUPPORTED_PROTOCOL));
      EXPECT_EQ(read_file(path), "");
    }
  }
}

TEST_F(HttpDownloaderTest, HttpsVerifiesTheServerCertificate) {
  const std::string data = PTT_VOICE_TEST_DATA;
  test::LoopbackHttpServer tls(std::make_unique<httplib::SSLServer>(
      (data + "/self_signed_cert.pem").c_str(), (data + "/self_signed_key.pem").c_str()));
  add_routes(tls.routes());
  ASSERT_TRUE(tls.start());
  // A certificate nobody vouches for is refused before any body is stored.
  const DownloadResult result =
      downloader.download(tls.url("/voice/a.silk", "https"), dir.file("a.silk"));
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.err_msg, curl_text(CURLE_PEER_FAILED_VERIFICATION));
  EXPECT_EQ(read_file(dir.file("a.silk")), "");
}

TEST_F(HttpDownloaderTest, DownloadsRunOnSeveralThreadsAtOnce) {
  constexpr int kThreads = 4;
  constexpr int kEach = 5;
  std::vector<std::thread> threads;
  std::vector<int> ok(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      HttpDownloader own;
      for (int i = 0; i < kEach; ++i) {
        const std::string path = dir.file("t" + std::to_string(t) + "_" + std::to_string(i));
        const char* route = i % 2 == 0 ? "/voice/a.silk" : "/moved302.silk";
        if (own.download(server.url(route), path).success && read_file(path) == kVoice) ++ok[t];
      }
    });
  }
  for (auto& t : threads) t.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(ok[t], kEach) << "thread " << t;
}

}  // namespace
}  // namespace ptt
