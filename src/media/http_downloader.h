// Blocking HTTP(S) download of one URL into one file, with libcurl's easy interface.
#pragma once

#include <string>

namespace ptt {

struct DownloadResult {
  bool success = true;
  std::string err_msg;  // empty on success, otherwise why it failed
};

// Thread: any; each call uses its own libcurl handle and file, so calls may run on several
// threads at once (the library's global set-up runs during static initialisation, before main,
// and its clean-up at process exit). No state of its own.
//
// Redirects are followed; the HTTP status is not examined, so an error page is stored and
// reported as success (the SILK header check rejects it later). The server certificate and host
// name are verified for https. Only http and https URLs are fetched.
class HttpDownloader {
 public:
  // Blocks until the transfer has ended: connecting is limited to 3 s, the transfer as a whole
  // is not. The file is created (truncated) and whatever arrived stays on disk in every case.
  DownloadResult download(const std::string& url, const std::string& path);
};

}  // namespace ptt
