// The console's one configuration file, ptt_conf.json in the configuration folder, and the
// process-wide values derived from it: the edition tests and the debug flag.
// Thread: loaded and saved on the GUI thread before anything else reads it; afterwards the
// fields are only read (except last_server_idx, which only the GUI thread uses). The edition
// tests and the debug flag may be used from any thread.
// Owns: nothing beyond its five values. The instance lives until the process ends.
#pragma once

#include <cstdint>
#include <string>

namespace ptt {

class PttConfig {
 public:
  static constexpr const char* kFileName = "ptt_conf.json";

  // The process-wide object, created with the defaults on first use.
  static PttConfig& instance();

  PttConfig() = default;

  // Full path of ptt_conf.json in the configuration folder (beside the executable unless
  // this is an installed copy).
  static std::string file_path();

  // All-or-nothing: the five fields change only when the file opens, parses and holds all five
  // keys with values of the right kind. Returns whether they changed; failures are silent.
  bool load();
  bool load_from(const std::string& path);
  // Same rules over a JSON text.
  bool load_text(const std::string& text);

  // Writes the five fields to a temporary file beside the old one and renames it over it, so
  // a failed write leaves the old file whole. Returns false when the file cannot be written
  // (an existing file that is not writable counts as such and stays unchanged).
  bool save() const;
  bool save_to(const std::string& path) const;
  // The exact text save writes: tab indentation, keys in sorted order.
  std::string to_text() const;

  std::string version_code = "2.1";
  std::string version_name = "default";
  int32_t last_server_idx = 0;
  int32_t debug_mode = 0;
  int32_t enable_log = 0;
};

// Edition names, compared exactly (case-sensitive, no trimming).
bool is_multi_group_name(const std::string& version_name);
bool is_vehicle_name(const std::string& version_name);

// Edition tests against the process-wide configuration. Each keeps its own cached copy of
// version_name, taken from the configuration whenever the copy is still empty.
bool is_multi_group_edition();
bool is_vehicle_edition();
// Empties both cached copies so the next test reads the configuration again (after a reload,
// or between tests that switch editions).
void reset_edition_caches();

// Process-wide debug flag, false until set from debug_mode after the load.
bool debug_flag();
void set_debug_flag(bool on);

}  // namespace ptt
