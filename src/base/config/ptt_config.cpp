// Configuration load/save with JsonCpp and the process-wide edition caches.
#include "base/config/ptt_config.h"

#include <errno.h>
#include <fcntl.h>
#include <json/json.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/app_paths.h"

namespace ptt {
namespace {

// The file holds five small values; anything far larger is not ours and is not read whole.
constexpr std::streamsize kMaxFileBytes = 64 * 1024;

const char* const kKeys[] = {"debug_mode", "enable_log", "last_server_idx", "version_code",
                             "version_name"};

class EditionCache {
 public:
  bool matches(bool (*test)(const std::string&)) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (name_.empty()) name_ = PttConfig::instance().version_name;
    return test(name_);
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    name_.clear();
  }

 private:
  std::mutex mutex_;
  std::string name_;
};

EditionCache& multi_group_cache() {
  static EditionCache cache;
  return cache;
}

EditionCache& vehicle_cache() {
  static EditionCache cache;
  return cache;
}

std::atomic<bool> g_debug_flag{false};

}  // namespace

PttConfig& PttConfig::instance() {
  // Never destroyed: threads may still test the edition while the process exits.
  static PttConfig* config = new PttConfig();
  return *config;
}

std::string PttConfig::file_path() { return app_paths().config_file(kFileName); }

bool PttConfig::load() { return load_from(file_path()); }

bool PttConfig::load_from(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::string text;
  text.resize(static_cast<size_t>(kMaxFileBytes) + 1);
  in.read(&text[0], kMaxFileBytes + 1);
  const std::streamsize got = in.gcount();
  if (got > kMaxFileBytes) return false;
  text.resize(static_cast<size_t>(got));
  return load_text(text);
}

bool PttConfig::load_text(const std::string& text) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // The reader throws instead of failing for some texts (nesting beyond its depth limit): any
  // failure means the file is ignored.
  try {
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors)) return false;
  } catch (const std::exception&) {
    return false;
  }
  if (!root.isObject()) return false;
  for (const char* key : kKeys) {
    if (!root.isMember(key)) return false;
  }
  // JsonCpp would quietly turn a number into text; a value of the wrong kind is treated like a
  // failed conversion and keeps every field as it was.
  if (!root["version_code"].isString() || !root["version_name"].isString()) return false;
  for (const char* key : {"last_server_idx", "debug_mode", "enable_log"}) {
    if (!root[key].isInt()) return false;
  }
  try {
    PttConfig next;
    next.version_code = root["version_code"].asString();
    next.version_name = root["version_name"].asString();
    next.last_server_idx = root["last_server_idx"].asInt();
    next.debug_mode = root["debug_mode"].asInt();
    next.enable_log = root["enable_log"].asInt();
    *this = next;
  } catch (const Json::Exception&) {
    return false;
  }
  return true;
}

std::string PttConfig::to_text() const {
  Json::Value root(Json::objectValue);
  root["version_code"] = version_code;
  root["version_name"] = version_name;
  root["last_server_idx"] = last_server_idx;
  root["debug_mode"] = debug_mode;
  root["enable_log"] = enable_log;
  Json::StreamWriterBuilder builder;  // defaults: tab indentation, keys sorted
  return Json::writeString(builder, root);
}

bool PttConfig::save() const { return save_to(file_path()); }

bool PttConfig::save_to(const std::string& path) const {
  // A file we may not write stays as it is, as it would with a plain overwrite.
  struct stat old_stat {};
  const bool exists = ::stat(path.c_str(), &old_stat) == 0;
  if (exists) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
  }
  // Written beside it and renamed over it: a failed write (full disk, size limit) leaves the old
  // file whole instead of truncated.
  std::string temp = path + ".XXXXXX";
  const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
  if (fd < 0) return false;
  const std::string text = to_text();
  bool ok = true;
  if (exists) ok = ::fchmod(fd, old_stat.st_mode & 07777) == 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      done += static_cast<size_t>(n);
    }
  }
  ok = ok && ::fsync(fd) == 0;
  ok = (::close(fd) == 0) && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool is_multi_group_name(const std::string& version_name) {
  return version_name == "multi_group";
}

bool is_vehicle_name(const std::string& version_name) { return version_name == "varozi"; }

bool is_multi_group_edition() { return multi_group_cache().matches(&is_multi_group_name); }

bool is_vehicle_edition() { return vehicle_cache().matches(&is_vehicle_name); }

void reset_edition_caches() {
  multi_group_cache().reset();
  vehicle_cache().reset();
}

bool debug_flag() { return g_debug_flag.load(std::memory_order_relaxed); }

void set_debug_flag(bool on) { g_debug_flag.store(on, std::memory_order_relaxed); }

}  // namespace ptt
