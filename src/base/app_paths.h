// Where the programs keep their files. One decision per process, made from the executable's
// place and the XDG base-directory variables; every reader and writer of a file asks here.
//
// A copy run from a folder it may write (build tree, unpacked folder, tests) keeps everything
// beside the executable: ptt_conf.json, log/, download/, sos.wav. An installed copy (the
// executable's folder is not writable, or it is <prefix>/bin/ with the package's
// <prefix>/share/ptt-console/ beside it) writes under the XDG folders instead:
//   configuration  $XDG_CONFIG_HOME/ptt-console/      (default ~/.config)
//   logs           $XDG_STATE_HOME/ptt-console/log/   (default ~/.local/state)
//   downloads      $XDG_DATA_HOME/ptt-console/download/ (default ~/.local/share)
// and reads its read-only data (alarm sound, page, scenario) from the share folder.
// Crash reports and downloaded installers go to the current directory, or to the state folder
// when that directory is not writable.
//
// Thread: app_paths() may be called from any thread; the object never changes afterwards.
#pragma once

#include <string>

namespace ptt {

// The folder name under the XDG folders and under <prefix>/share/.
constexpr const char* kAppName = "ptt-console";

// What the decision depends on, gathered from the process (AppPathInputs::from_system) or
// given by a test. Directories end with '/'; environment values are passed as found ("" when
// unset).
struct AppPathInputs {
  std::string exe_dir;
  bool exe_dir_writable = true;
  bool share_dir_present = false;  // <prefix>/share/ptt-console/ beside a <prefix>/bin/ exe_dir
  std::string cwd;                 // empty when unknown
  bool cwd_writable = true;
  std::string home;          // $HOME
  std::string account_home;  // the account's home from the password database
  std::string xdg_config_home;
  std::string xdg_state_home;
  std::string xdg_data_home;

  static AppPathInputs from_system();
};

class AppPaths {
 public:
  static AppPaths resolve(const AppPathInputs& in);

  // True when the writable files live in the XDG folders.
  bool installed() const { return installed_; }

  // Folders, each ending with '/'.
  const std::string& config_dir() const { return config_dir_; }
  const std::string& log_dir() const { return log_dir_; }
  const std::string& download_dir() const { return download_dir_; }
  // Where crash reports and downloaded installers go.
  const std::string& runtime_dir() const { return runtime_dir_; }
  // Read-only data: the package's share folder, or the executable's folder.
  const std::string& data_dir() const { return data_dir_; }

  // ptt_conf.json, servers.json.
  std::string config_file(const std::string& name) const { return config_dir_ + name; }
  // "crash.dmp", the update installer.
  std::string runtime_file(const std::string& name) const { return runtime_dir_ + name; }
  // "sos.wav", the page folder, the simulator's scenario.
  std::string data_file(const std::string& name) const { return data_dir_ + name; }

  // One line naming the choice and the folders, for the start-up log.
  std::string describe() const;

  // Creates the configuration, state and data folders of an installed copy (0700 when new).
  void create_private_dirs() const;

 private:
  bool installed_ = false;
  std::string config_dir_;
  std::string state_dir_;
  std::string log_dir_;
  std::string download_dir_;
  std::string runtime_dir_;
  std::string data_dir_;
};

// The process-wide paths, decided on the first call. For an installed copy the first call also
// creates the configuration and state folders (0700), so a save or a crash report written
// from a signal handler finds its folder.
const AppPaths& app_paths();

// Logging set up with the log folder above (toolkit::init_logging, empty prefix), then the
// path choice logged once at info level. Returns false on later calls, which do nothing.
bool init_app_logging(bool enable);

}  // namespace ptt
