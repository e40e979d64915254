// Where files go: beside a writable executable, in the XDG folders for an installed copy.
#include "base/app_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace ptt {
namespace {

// One case of path resolution: the inputs given to AppPaths::resolve and every folder it must
// report. Each expected folder ends in a slash, so file names can be appended directly.
struct PathRow {
  const char* name;
  // inputs
  const char* exe_dir;
  // Whether files may be written beside the executable. A writable folder without the share folder
  // keeps every folder there. With a share folder present, even a writable prefix counts as
  // installed.
  bool exe_writable;
  // Whether the package's share folder is present. The rows place it beside the executable's
  // folder: "/tmp/root/usr/bin/" gives data "/tmp/root/usr/share/ptt-console/".
  bool share_present;
  // Empty means the current directory is unknown. Crash reports then go to the state folder, as
  // they do when it is not writable.
  const char* cwd;
  bool cwd_writable;
  // When HOME is relative ("home/u"), account_home replaces it. When both are empty, the XDG
  // variables alone must supply every folder.
  const char* home;
  const char* account_home;
  // Only absolute XDG values count, and trailing slashes are folded ("/x/state//" gives
  // "/x/state/ptt-console/log/"). Empty or relative values fall back to .config, .local/state and
  // .local/share under the home.
  const char* config_home;
  const char* state_home;
  const char* data_home;
  // expected
  bool installed;
  const char* config_dir;
  const char* log_dir;
  const char* download_dir;
  const char* data_dir;
  // Where crash reports go: the current directory when it is known and writable. Otherwise they go
  // to the executable's folder for a copy kept beside it, or to the installed copy's state folder.
  const char* runtime_dir;
};

// Rows that keep files beside the executable expect log/ and download/ under it. Installed rows
// add ptt-console/ to each base folder. The last row has no home and an unset variable, so config,
// logs and downloads fall back beside the executable while data still comes from share.
const PathRow kRows[] = {
    {"build tree: everything beside the executable",
     "/src/build/tools/", true, false, "/src/", true, "/home/u", "/home/u", "", "", "",
     false, "/src/build/tools/", "/src/build/tools/log/", "/src/build/tools/download/",
     "/src/build/tools/", "/src/"},
    {"writable folder with XDG set still keeps files beside the executable",
     "/opt/c/", true, false, "/w/", true, "/home/u", "/home/u", "/x/c", "/x/s", "/x/d",
     false, "/opt/c/", "/opt/c/log/", "/opt/c/download/", "/opt/c/", "/w/"},
    {"read-only executable folder, variables unset: the usual defaults",
     "/usr/bin/", false, true, "/home/u/", true, "/home/u", "/home/u", "", "", "",
     true, "/home/u/.config/ptt-console/", "/home/u/.local/state/ptt-console/log/",
     "/home/u/.local/share/ptt-console/download/", "/usr/share/ptt-console/", "/home/u/"},
    {"variables set: used, trailing slashes folded",
     "/usr/bin/", false, true, "/home/u/", true, "/home/u", "/home/u", "/x/conf/", "/x/state//",
     "/x/data", true, "/x/conf/ptt-console/", "/x/state/ptt-console/log/",
     "/x/data/ptt-console/download/", "/usr/share/ptt-console/", "/home/u/"},
    {"empty and relative variables are ignored",
     "/usr/bin/", false, true, "/home/u/", true, "/home/u", "/home/u", "", "rel/state", "./d",
     true, "/home/u/.config/ptt-console/", "/home/u/.local/state/ptt-console/log/",
     "/home/u/.local/share/ptt-console/download/", "/usr/share/ptt-console/", "/home/u/"},
    {"writable prefix with the package's share folder counts as installed (root, unpacked root)",
     "/tmp/root/usr/bin/", true, true, "/tmp/", true, "/root", "/root", "", "", "",
     true, "/root/.config/ptt-console/", "/root/.local/state/ptt-console/log/",
     "/root/.local/share/ptt-console/download/", "/tmp/root/usr/share/ptt-console/", "/tmp/"},
    {"read-only folder without a share folder reads its data beside the executable",
     "/opt/c/", false, false, "/home/u/", true, "/home/u", "/home/u", "", "", "",
     true, "/home/u/.config/ptt-console/", "/home/u/.local/state/ptt-console/log/",
     "/home/u/.local/share/ptt-console/download/", "/opt/c/", "/home/u/"},
    {"current directory not writable: crash reports go to the state folder",
     "/usr/bin/", false, true, "/", false, "/home/u", "/home/u", "", "", "",
     true, "/home/u/.config/ptt-console/", "/home/u/.local/state/ptt-console/log/",
     "/home/u/.local/share/ptt-console/download/", "/usr/share/ptt-console/",
     "/home/u/.local/state/ptt-console/"},
    {"unknown current directory: the state folder",
     "/usr/bin/", false, true, "", true, "/home/u", "/home/u", "", "", "",
     true, "/home/u/.config/ptt-console/", "/home/u/.local/state/ptt-console/log/",
     "/home/u/.local/share/ptt-console/download/", "/usr/share/ptt-console/",
     "/home/u/.local/state/ptt-console/"},
    {"beside a writable executable the state folder is the executable's",
     "/opt/c/", true, false, "/", false, "/home/u", "/home/u", "", "", "",
     false, "/opt/c/", "/opt/c/log/", "/opt/c/download/", "/opt/c/", "/opt/c/"},
    {"relative HOME: the account's home instead",
     "/usr/bin/", false, true, "/w/", true, "home/u", "/home/acct", "", "", "",
     true, "/home/acct/.config/ptt-console/", "/home/acct/.local/state/ptt-console/log/",
     "/home/acct/.local/share/ptt-console/download/", "/usr/share/ptt-console/", "/w/"},
    {"no home at all but every variable set",
     "/usr/bin/", false, true, "/w/", true, "", "", "/x/c", "/x/s", "/x/d",
     true, "/x/c/ptt-console/", "/x/s/ptt-console/log/", "/x/d/ptt-console/download/",
     "/usr/share/ptt-console/", "/w/"},
    {"no home and a variable missing: beside the executable, data still from share",
     "/usr/bin/", false, true, "/w/", true, "", "", "/x/c", "", "/x/d",
     true, "/usr/bin/", "/usr/bin/log/", "/usr/bin/download/", "/usr/share/ptt-console/", "/w/"},
};

TEST(AppPaths, ResolvesEachKindOfFile) {
  for (const PathRow& row : kRows) {
    // Names the row in any failure, since all cases run in one test.
    SCOPED_TRACE(row.name);
    AppPathInputs in;
    in.exe_dir = row.exe_dir;
    in.exe_dir_writable = row.exe_writable;
    in.share_dir_present = row.share_present;
    in.cwd = row.cwd;
    in.cwd_writable = row.cwd_writable;
    in.home = row.home;
    in.account_home = row.account_home;
    in.xdg_config_home = row.config_home;
    in.xdg_state_home = row.state_home;
    in.xdg_data_home = row.data_home;
    const AppPaths p = AppPaths::resolve(in);
    EXPECT_EQ(p.installed(), row.installed);
    EXPECT_EQ(p.config_dir(), row.config_dir);
    EXPECT_EQ(p.log_dir(), row.log_dir);
    EXPECT_EQ(p.download_dir(), row.download_dir);
    EXPECT_EQ(p.data_dir(), row.data_dir);
    EXPECT_EQ(p.runtime_dir(), row.runtime_dir);
    // The file helpers only append the name to their folder, which works because every folder ends
    // in a slash.
    EXPECT_EQ(p.config_file("ptt_conf.json"), std::string(row.config_dir) + "ptt_conf.json");
    EXPECT_EQ(p.data_file("sos.wav"), std::string(row.data_dir) + "sos.wav");
    EXPECT_EQ(p.runtime_file("crash.dmp"), std::string(row.runtime_dir) + "crash.dmp");
  }
}

TEST(AppPaths, LogLineNamesTheChoiceAndEveryFolder) {
  // Fields not set here keep the defaults of AppPathInputs. The expected line shows that with them
  // the XDG variables go unused and the current directory takes crash reports.
  AppPathInputs in;
  in.exe_dir = "/usr/bin/";
  in.exe_dir_writable = false;
  in.share_dir_present = true;
  in.cwd = "/w/";
  in.home = "/home/u";
  const std::string line = AppPaths::resolve(in).describe();
  // The line names the choice first, then config, logs, downloads, data and crash reports, in that
  // order.
  EXPECT_EQ(line,
            "AppPaths: installed copy, config: /home/u/.config/ptt-console/, logs: "
            "/home/u/.local/state/ptt-console/log/, downloads: "
            "/home/u/.local/share/ptt-console/download/, data: /usr/share/ptt-console/, "
            "crash reports: /w/");
}

}  // namespace
}  // namespace ptt
