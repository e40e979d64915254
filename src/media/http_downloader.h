// Blocking HTTP(S) download of one URL into one file, with libcurl's easy interface.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace ptt {

struct DownloadResult {
  bool success = true;
  std::string err_msg;  // empty on success, otherwise why it failed
};

// Limits that keep a bad server from holding the caller (and the console waiting on it).
struct DownloadLimits {
  // A transfer slower than this many bytes per second for low_speed_seconds fails.
  long low_speed_bytes_per_s = 1;
  long low_speed_seconds = 30;
  // A body larger than this fails, announced or not.
  int64_t max_body_bytes = int64_t{64} * 1024 * 1024;
  // Certificates trusted for https; empty: the system's.
  std::string ca_file;
};

// Thread: any; each call uses its own libcurl handle and file, so calls may run on several
// threads at once (the library's global set-up runs during static initialisation, before main,
// and its clean-up at process exit). No state beyond its limits.
//
// Redirects are followed, except from https to http; the HTTP status is not examined, so an
// error page is stored and reported as success (the SILK header check rejects it later). The
// server certificate and host name are verified for https. Only http and https URLs are
// fetched.
class HttpDownloader {
 public:
  explicit HttpDownloader(DownloadLimits limits = DownloadLimits()) : limits_(std::move(limits)) {}

  // Blocks until the transfer has ended: connecting is limited to 3 s, the transfer by the
  // limits above. The file is created (truncated); what arrived stays on disk when the transfer
  // fails, except for a stalled or too large transfer, whose file is removed.
  DownloadResult download(const std::string& url, const std::string& path);

  const DownloadLimits& limits() const { return limits_; }

 private:
  DownloadLimits limits_;
};

}  // namespace ptt
