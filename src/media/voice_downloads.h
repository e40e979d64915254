// Download-and-convert of voice messages and the download for immediate playback: the work
// behind the engine's download_file_and_trans and play_url_file, so the engine only forwards.
// The log lines are the engine's (they begin "PttEngine: ").
#pragma once

#include <string>
#include <vector>

namespace ptt {

class AudioTranscoding;
class HttpDownloader;

// The text after the last "/" of a URL; false when the URL holds no "/".
bool silk_name_from_url(const std::string& url, std::string* name);

// True for a name that stays one entry inside its folder: not empty, not "." or "..", and free
// of "/" and "\". Names from the page become file names only when this holds.
bool is_plain_file_name(const std::string& name);

// Thread: the caller's (the engine's task thread); blocks until every download and conversion
// is done. Fetches each urls[i] into download_dir + group_name + "/" + its last URL segment,
// converts it to download_dir + group_name + "/" + names[i] and deletes the SILK file; stops at
// the first failing item (earlier MP3 files stay). download_dir ends with "/". True when every
// item succeeded, also for two empty lists. A group name that is not a plain file name (or
// empty, for the download folder itself) fails the batch before anything is created.
bool download_and_convert_batch(HttpDownloader& downloader, AudioTranscoding& transcoder,
                                const std::string& download_dir,
                                const std::vector<std::string>& urls,
                                const std::vector<std::string>& names,
                                const std::string& group_name);

// Fetches url into download_dir + "play.silk" (overwritten each time) for the media library
// to play. The file's path, or "" when the download failed (error line).
std::string download_for_play(HttpDownloader& downloader, const std::string& download_dir,
                              const std::string& url);

}  // namespace ptt
