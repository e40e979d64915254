// Blocking HTTP(S) download with libcurl, the response body streamed into the file.
#include "media/http_downloader.h"

#include <curl/curl.h>

#include <cstdio>
#include <memory>

namespace ptt {
namespace {

// libcurl's global state, set up before main and torn down at exit.
struct CurlGlobal {
  CurlGlobal() { curl_global_init(CURL_GLOBAL_ALL); }
  ~CurlGlobal() { curl_global_cleanup(); }
  CurlGlobal(const CurlGlobal&) = delete;
  CurlGlobal& operator=(const CurlGlobal&) = delete;
};
const CurlGlobal g_curl_global;

// A bound on redirect chains: a loop would otherwise never end.
constexpr long kMaxRedirects = 30;
constexpr long kConnectTimeoutSeconds = 3;

struct Transfer {
  DownloadResult result;
  FILE* file = nullptr;
};

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer == nullptr) return 0;
  if (transfer->file == nullptr) {
    transfer->result.success = false;
    transfer->result.err_msg = "Cannot open output file";
    return 0;
  }
  const size_t written = std::fwrite(data, size, count, transfer->file);
  if (written < count) {
    transfer->result.success = false;
    transfer->result.err_msg = "Failed to write to file";
  }
  // libcurl passes size 1: a short count ends the transfer with its write error.
  return written;
}

struct EasyCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

}  // namespace

DownloadResult HttpDownloader::download(const std::string& url, const std::string& path) {
  Transfer transfer;
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) {
    transfer.result.success = false;
    transfer.result.err_msg = "Failed to init CURL";
    return transfer.result;
  }
  // A file that cannot be created is reported by the write callback (or below, for an empty
  // body), so the transfer runs either way.
  transfer.file = std::fopen(path.c_str(), "wb");

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  // Signals would be unsafe with several downloads on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  const CURLcode code = curl_easy_perform(h);
  if (code != CURLE_OK) {
    transfer.result.success = false;
    transfer.result.err_msg = curl_easy_strerror(code);
  } else if (transfer.file == nullptr && transfer.result.success) {
    // An empty body never reaches the callback: without this the missing file would pass.
    transfer.result.success = false;
    transfer.result.err_msg = "Cannot open output file";
  }
  if (transfer.file != nullptr) {
    // Buffered bytes that fail to reach the disk surface only here.
    if (std::fclose(transfer.file) != 0 && transfer.result.success) {
      transfer.result.success = false;
      transfer.result.err_msg = "Failed to write to file";
    }
    transfer.file = nullptr;
  }
  return transfer.result;
}

}  // namespace ptt
