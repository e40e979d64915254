// What the test process itself holds: its threads' names and its listening TCP sockets, read
// from /proc. Linux only.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace ptt {
namespace test {

// Names of the process's live threads (the kernel's 15-byte copies).
inline std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return names;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    std::ifstream in(std::string("/proc/self/task/") + e->d_name + "/comm");
    std::string name;
    if (std::getline(in, name)) names.push_back(name);
  }
  closedir(dir);
  return names;
}

inline bool has_thread(const std::string& name) {
  for (const auto& n : thread_names()) {
    if (n == name) return true;
  }
  return false;
}

// Local addresses ("127.0.0.1", "::" ...) on which this process listens on TCP `port`.
inline std::vector<std::string> own_listen_addresses(uint16_t port) {
  std::set<std::string> inodes;
  DIR* dir = opendir("/proc/self/fd");
  if (dir != nullptr) {
    while (dirent* e = readdir(dir)) {
      char target[128] = {};
      const std::string link = std::string("/proc/self/fd/") + e->d_name;
      const ssize_t n = readlink(link.c_str(), target, sizeof(target) - 1);
      if (n <= 0) continue;
      unsigned long long inode = 0;
      if (std::sscanf(target, "socket:[%llu]", &inode) == 1) inodes.insert(std::to_string(inode));
    }
    closedir(dir);
  }
  std::vector<std::string> out;
  for (const char* table : {"/proc/self/net/tcp", "/proc/self/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
      fields >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode;
      const size_t colon = local.find(':');
      if (state != "0A" || colon == std::string::npos || inodes.count(inode) == 0) continue;
      if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
      const std::string hex = local.substr(0, colon);
      if (hex.size() == 8) {
        // IPv4, the first byte in memory is the lowest.
        const unsigned long v = std::stoul(hex, nullptr, 16);
        out.push_back(std::to_string(v & 0xff) + "." + std::to_string((v >> 8) & 0xff) + "." +
                      std::to_string((v >> 16) & 0xff) + "." + std::to_string(v >> 24));
      } else {
        out.push_back(hex == std::string(32, '0') ? "::"
                      : hex == "00000000000000000000000001000000" ? "::1" : hex);
      }
    }
  }
  return out;
}

}  // namespace test
}  // namespace ptt
