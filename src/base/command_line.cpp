// --help, --version and the usage message.
#include "base/command_line.h"

#include <cstdio>
#include <cstring>

#ifndef PTT_VERSION
#error "PTT_VERSION comes from the project version in CMake"
#endif

namespace ptt {

// The #error above guarantees the build supplies PTT_VERSION.
const char* project_version() { return PTT_VERSION; }

// The description line is left out when empty. The program's options text goes in verbatim, ahead
// of the two standard lines.
std::string usage_text(const ProgramHelp& help) {
  std::string s = std::string("Usage: ") + help.name + " " + help.synopsis + "\n";
  if (help.description[0] != '\0') s += std::string(help.description) + "\n";
  s += "\nOptions:\n";
  s += help.options;
  s += "  --help     display this help and exit\n";
  s += "  --version  output version information and exit\n";
  return s;
}

// Returns 0 after printing help or the version, or 1 when the flush fails. Otherwise it returns -1
// so the caller goes on parsing. Whichever of --help or --version comes first wins, and nothing
// after "--" is looked at.
int standard_options(int argc, char** argv, const ProgramHelp& help) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--") == 0) break;
    if (std::strcmp(argv[i], "--help") == 0) {
      const std::string text = usage_text(help);
      std::fwrite(text.data(), 1, text.size(), stdout);
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
    if (std::strcmp(argv[i], "--version") == 0) {
      std::printf("%s %s\n", help.name, project_version());
      return std::fflush(stdout) == 0 ? 0 : 1;
    }
  }
  return -1;
}

// Returns 2, the customary exit status for a usage error. With an empty problem only the usage
// lines are printed.
int usage_error(const ProgramHelp& help, const std::string& problem) {
  if (!problem.empty()) std::fprintf(stderr, "%s: %s\n", help.name, problem.c_str());
  std::fprintf(stderr, "Usage: %s %s\nTry '%s --help' for more information.\n", help.name,
               help.synopsis, help.name);
  return 2;
}

}  // namespace ptt
