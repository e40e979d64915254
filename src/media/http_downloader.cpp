// Blocking HTTP(S) download with libcurl, the response body streamed into the file.
#include "media/http_downloader.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <utility>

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
  int64_t max_body_bytes = 0;
  int64_t received = 0;
  bool too_large = false;
};

// True when the URL's scheme is https (schemes are case-insensitive).
bool is_https(const std::string& url) {
  static const char kScheme[] = "https://";
  if (url.size() < sizeof(kScheme) - 1) return false;
  for (size_t i = 0; i + 1 < sizeof(kScheme); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != kScheme[i]) return false;
  }
  return true;
}

size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer == nullptr) return 0;
  if (transfer->file == nullptr) {
    transfer->result.success = false;
    transfer->result.err_msg = "Cannot open output file";
    return 0;
  }
  // A body without a length (chunked) is only known to be too large as it arrives.
  transfer->received += static_cast<int64_t>(count);
  if (transfer->received > transfer->max_body_bytes) {
    transfer->too_large = true;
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
  transfer.max_body_bytes = limits_.max_body_bytes;
  std::unique_ptr<CURL, EasyCleanup> curl(curl_easy_init());
  if (!curl) {
    transfer.result.success = false;
    transfer.result.err_msg = "Failed to init CURL";
    return transfer.result;
  }
  // A file that cannot be created is reported by the write callback (or below, for an empty
  // body), so the transfer runs either way.
  transfer.file = std::fopen(path.c_str(), "wb");
  const bool created = transfer.file != nullptr;

  CURL* h = curl.get();
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // A download begun over https never continues in the clear.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, is_https(url) ? "https" : "http,https");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 0L);
  // No limit on the whole transfer, but one that stalls ends: the caller blocks on it.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, limits_.low_speed_bytes_per_s);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, limits_.low_speed_seconds);
  curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits_.max_body_bytes));
  if (!limits_.ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, limits_.ca_file.c_str());
  // Signals would be unsafe with several downloads on several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);

  CURLcode code = curl_easy_perform(h);
  if (transfer.too_large) code = CURLE_FILESIZE_EXCEEDED;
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
  // Part of a stalled or oversized body is of no use to anyone and may be large.
  if (created && (code == CURLE_OPERATION_TIMEDOUT || code == CURLE_FILESIZE_EXCEEDED)) {
    std::remove(path.c_str());
  }
  return transfer.result;
}

}  // namespace ptt
