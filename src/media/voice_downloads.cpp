// Batch download-and-convert of voice messages, and the download for playback.
#include "media/voice_downloads.h"

#include <cstdio>

#include "base/file_util.h"
#include "base/log_inner/logger_inner.h"
#include "media/audio_transcoding.h"
#include "media/http_downloader.h"

namespace ptt {
namespace {

constexpr char kSilkExtension[] = ".silk";
// Excludes the terminating null, so the size is 5.
constexpr size_t kSilkExtensionSize = sizeof(kSilkExtension) - 1;

bool ends_with_silk(const std::string& url) {
  // The suffix test is case-sensitive: "a.silk" passes and "a.SILK" does not.
  return url.size() >= kSilkExtensionSize &&
         url.compare(url.size() - kSilkExtensionSize, kSilkExtensionSize, kSilkExtension) == 0;
}

// One item; false (with its error line) fails the batch.
bool download_and_convert_item(HttpDownloader& downloader, AudioTranscoding& transcoder,
                               const std::string& folder, const std::string& url,
                               const std::string& name) {
  if (!ends_with_silk(url)) {
    LOG_ERROR << "PttEngine: download file, filename is not silk, filename:" << url;
    return false;
  }
  std::string silk_name;
  // Because the URL ends in ".silk", the name after its last "/" is never empty here.
  if (!silk_name_from_url(url, &silk_name)) {
    LOG_ERROR << "PttEngine: download file, url:" << url << " extract filename failed";
    return false;
  }
  // Names come from the page: one that would leave the folder is refused before any download.
  if (!is_plain_file_name(name)) {
    LOG_ERROR << "PttEngine: download file, url:" << url << " invalid file name:" << name;
    return false;
  }
  // The MP3 would truncate the SILK file while it is read, and the clean-up would delete it.
  if (name == silk_name) {
    LOG_ERROR << "PttEngine: download file, url:" << url
              << " file name equals the downloaded file's name:" << name;
    return false;
  }
  const std::string silk_path = folder + "/" + silk_name;
  // The SILK file lands in the same folder as the MP3, under its URL name, so two URLs ending in
  // the same segment reuse one path.
  const DownloadResult result = downloader.download(url, silk_path);
  if (!result.success) {
    LOG_ERROR << "PttEngine: download file, url:" << url
              << " download failed, err_msg:" << result.err_msg;
    return false;
  }
  const int converted = transcoder.silk_to_mp3(silk_path, folder + "/" + name);
  // The SILK file is removed whether or not the conversion worked; only a result of 1 counts as
  // success.
  std::remove(silk_path.c_str());
  return converted == 1;
}

}  // namespace

bool silk_name_from_url(const std::string& url, std::string* name) {
  const size_t slash = url.rfind('/');
  if (slash == std::string::npos) return false;
  *name = url.substr(slash + 1);
  return true;
}

bool is_plain_file_name(const std::string& name) {
  // "a.mp3" and "..a" pass; "../a", "a\b" and ".." fail.
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of("/\\") == std::string::npos;
}

bool download_and_convert_batch(HttpDownloader& downloader, AudioTranscoding& transcoder,
                                const std::string& download_dir,
                                const std::vector<std::string>& urls,
                                const std::vector<std::string>& names,
                                const std::string& group_name) {
  // An empty group name keeps the folder at download_dir itself, since no separator is added.
  if (!group_name.empty() && !is_plain_file_name(group_name)) {
    LOG_ERROR << "PttEngine: download_file_and_trans, invalid group name:" << group_name;
    return false;
  }
  const std::string folder = download_dir + group_name;
  LOG_INFO << "PttEngine: download file and trans, download_dir: " << folder;
  // The folder is created before the list sizes are compared, so a call with mismatched lists
  // still leaves it behind.
  create_directories(folder);
  if (urls.size() != names.size()) {
    LOG_ERROR << "PttEngine: download_file_and_trans, url size != name size";
    return false;
  }
  // Items run in order; the first failure returns at once and leaves the later URLs untouched.
  for (size_t i = 0; i < urls.size(); ++i) {
    if (!download_and_convert_item(downloader, transcoder, folder, urls[i], names[i])) {
      return false;
    }
  }
  return true;
}

std::string download_for_play(HttpDownloader& downloader, const std::string& download_dir,
                              const std::string& url) {
  // The name is fixed, so each call overwrites the previous download and only the latest play file
  // exists.
  const std::string path = download_dir + "play.silk";
  const DownloadResult result = downloader.download(url, path);
  if (!result.success) {
    LOG_ERROR << "PttEngine: play_url_file, url:" << url
              << " download failed, err_msg:" << result.err_msg;
    return "";
  }
  return path;
}

}  // namespace ptt
