// The options every program answers, in the GNU form: --help prints the usage to stdout,
// --version prints "NAME VERSION"; both exit 0. Wrong use prints the usage to stderr and
// exits 2.
//
//   const ptt::ProgramHelp kHelp = {"silk2pcm", "IN.silk OUT.pcm", "Decodes ...", ""};
//   int main(int argc, char** argv) {
//     if (const int rc = ptt::standard_options(argc, argv, kHelp); rc >= 0) return rc;
//     if (argc != 3) return ptt::usage_error(kHelp);
#pragma once

#include <string>

namespace ptt {

struct ProgramHelp {
  const char* name;         // "pttcli"
  const char* synopsis;     // "[--port N]"
  const char* description;  // one or more lines, without a final line end
  const char* options;      // the program's own option lines ("  --port N  ...\n"), or ""
};

// The project's version, "MAJOR.MINOR.PATCH".
const char* project_version();

// The --help text.
std::string usage_text(const ProgramHelp& help);

// Answers --help or --version among the arguments before a "--": prints and returns 0, which
// main returns. Returns -1 when neither is there.
int standard_options(int argc, char** argv, const ProgramHelp& help);

// Prints "NAME: problem" (when given), the usage line and a pointer to --help on stderr;
// returns 2, which main returns.
int usage_error(const ProgramHelp& help, const std::string& problem = std::string());

}  // namespace ptt
