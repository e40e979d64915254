// The file-location decision and its process-wide instance.
#include "base/app_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/file_util.h"
#include "base/log_inner/logger_inner.h"

namespace ptt {
namespace {

// XDG ignores variables that are empty or relative; HOME gets the same treatment here.
bool usable(const std::string& dir) { return !dir.empty() && dir[0] == '/'; }

// Leaves "" unchanged, collapses trailing slashes to one and appends one if missing. "/a//"
// becomes "/a/", "/a" becomes "/a/" and "/" stays "/".
std::string as_dir(std::string dir) {
  if (dir.empty()) return dir;
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  if (dir.back() != '/') dir += '/';
  return dir;
}

// An unset variable and an empty one both come back as "", so usable() rejects them alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Needs both write and search permission. The empty string, used when cwd is unknown, counts as
// not writable.
bool writable_dir(const std::string& dir) {
  return !dir.empty() && ::access(dir.c_str(), W_OK | X_OK) == 0;
}

// "<prefix>/" when exe_dir is "<prefix>/bin/", else "".
std::string install_prefix(const std::string& exe_dir) {
  // Example: "/usr/bin/" has size 9, so substr(0, 9 - 5 + 1) is "/usr/". "/opt/sbin/" ends in
  // "sbin/", not "/bin/", so it gives "".
  const std::string bin = "/bin/";
  if (exe_dir.size() < bin.size() ||
      exe_dir.compare(exe_dir.size() - bin.size(), bin.size(), bin) != 0) {
    return "";
  }
  return exe_dir.substr(0, exe_dir.size() - bin.size() + 1);
}

std::string share_dir_for(const std::string& exe_dir) {
  const std::string prefix = install_prefix(exe_dir);
  return prefix.empty() ? "" : prefix + "share/" + kAppName + "/";
}

}  // namespace

AppPathInputs AppPathInputs::from_system() {
  AppPathInputs in;
  in.exe_dir = toolkit::exe_dir();
  in.exe_dir_writable = writable_dir(in.exe_dir);
  struct stat st {};
  const std::string share = share_dir_for(in.exe_dir);
  // Counts only when stat succeeds and the path is a directory. A regular file of that name does
  // not make the copy installed.
  in.share_dir_present = !share.empty() && ::stat(share.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  std::vector<char> buf(4096);
  // If getcwd fails, for example on a path longer than the buffer, cwd stays empty and runtime_dir
  // falls back to the state folder.
  if (::getcwd(buf.data(), buf.size()) != nullptr) in.cwd = as_dir(buf.data());
  in.cwd_writable = writable_dir(in.cwd);
  in.home = env("HOME");
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> pwbuf(16384);
  // The password-database home is fetched with the reentrant call and is used only when $HOME is
  // empty or relative.
  if (::getpwuid_r(::getuid(), &pw, pwbuf.data(), pwbuf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    in.account_home = found->pw_dir;
  }
  in.xdg_config_home = env("XDG_CONFIG_HOME");
  in.xdg_state_home = env("XDG_STATE_HOME");
  in.xdg_data_home = env("XDG_DATA_HOME");
  return in;
}

AppPaths AppPaths::resolve(const AppPathInputs& in) {
  AppPaths p;
  const std::string exe_dir = as_dir(in.exe_dir);
  // A writable build tree that still has the share folder beside it counts as installed.
  p.installed_ = !in.exe_dir_writable || in.share_dir_present;
  p.data_dir_ = in.share_dir_present ? share_dir_for(exe_dir) : exe_dir;

  const std::string home =
      usable(in.home) ? in.home : usable(in.account_home) ? in.account_home : "";
  // Without a home folder there is nowhere better than the executable's folder; writes there
  // fail with their own error lines.
  auto base = [&](const std::string& var, const char* fallback) -> std::string {
    // An absolute variable wins; otherwise the folder is home plus the default. Example:
    // XDG_CONFIG_HOME="cfg" with HOME="/home/u" gives "/home/u/.config/".
    if (usable(var)) return as_dir(var);
    return home.empty() ? "" : as_dir(home) + fallback;
  };
  const std::string config_base = base(in.xdg_config_home, ".config/");
  const std::string state_base = base(in.xdg_state_home, ".local/state/");
  const std::string data_base = base(in.xdg_data_home, ".local/share/");

  // An installed copy with no usable home and a missing variable falls back to the
  // beside-the-executable layout, so no folder starts from "".
  if (p.installed_ && !config_base.empty() && !state_base.empty() && !data_base.empty()) {
    p.config_dir_ = config_base + kAppName + "/";
    p.state_dir_ = state_base + kAppName + "/";
    p.log_dir_ = p.state_dir_ + "log/";
    p.download_dir_ = data_base + kAppName + "/download/";
  } else {
    p.config_dir_ = exe_dir;
    p.state_dir_ = exe_dir;
    p.log_dir_ = exe_dir + "log/";
    p.download_dir_ = exe_dir + "download/";
  }
  // The current directory wins only when it is known and writable; otherwise crash reports share
  // the state folder.
  p.runtime_dir_ = in.cwd_writable && !in.cwd.empty() ? as_dir(in.cwd) : p.state_dir_;
  return p;
}

std::string AppPaths::describe() const {
  std::string s = installed_ ? "AppPaths: installed copy" : "AppPaths: files beside the executable";
  s += ", config: " + config_dir_;
  s += ", logs: " + log_dir_;
  s += ", downloads: " + download_dir_;
  s += ", data: " + data_dir_;
  s += ", crash reports: " + runtime_dir_;
  return s;
}

// Static initialisation runs once even under concurrent first calls. Folders are created only for
// an installed copy, because the other layout writes into the executable's own folder.
const AppPaths& app_paths() {
  // Never destroyed: a crash report may ask for its folder while the process exits.
  static const AppPaths* paths = [] {
    auto* p = new AppPaths(AppPaths::resolve(AppPathInputs::from_system()));
    if (p->installed()) p->create_private_dirs();
    return p;
  }();
  return *paths;
}

void AppPaths::create_private_dirs() const {
  // The program's own folders are owner-only, as the XDG rules ask; the parents get the usual
  // mode. A failure shows later as the writer's own error line.
  const std::string data_dir = download_dir_.substr(0, download_dir_.size() - strlen("download/"));
  for (const std::string& dir : {config_dir_, state_dir_, data_dir}) {
    // Searches for '/' from before the trailing slash, so "/home/u/.config/ptt-console/" gives the
    // parent "/home/u/.config/". Only the last folder gets mode 0700.
    const std::string parent = dir.substr(0, dir.rfind('/', dir.size() - 2) + 1);
    (void)create_directories(parent);
    (void)::mkdir(dir.c_str(), 0700);
  }
}

// Resolves the paths, and for an installed copy creates the folders, before logging starts, so the
// log folder choice is fixed by then.
bool init_app_logging(bool enable) {
  const AppPaths& paths = app_paths();
  if (!toolkit::init_logging(enable, "", paths.log_dir())) return false;
  LOG_INFO << paths.describe();
  return true;
}

}  // namespace ptt
