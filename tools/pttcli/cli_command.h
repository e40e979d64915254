// The headless console's line protocol: one command per input line, one JSON object per
// output line. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ptt {
namespace cli {

// Lines longer than this are not commands anyone types or scripts.
constexpr size_t kMaxLine = 64 * 1024;

struct Command {
  std::string word;               // "init", "join", ...
  std::vector<std::string> args;  // as typed, validated for count and number format
  std::vector<uint32_t> numbers;  // the numeric arguments, in order
};

// Parses one line. On success fills cmd and returns true; otherwise error gets a short reason.
// Blank lines are neither: they return false with an empty error and are skipped.
bool parse_command(const std::string& line, Command* cmd, std::string* error);

// Commands that talk to the signalling server, refused until an init has connected.
bool needs_session(const std::string& word);

// Cuts input into lines at '\n' while holding at most max_line bytes:
// a line that grows beyond that is reported once, as soon as it does, and skipped up to its
// newline.
class LineReader {
 public:
  struct Line {
    std::string text;
    bool too_long = false;
  };

  explicit LineReader(size_t max_line = kMaxLine) : max_line_(max_line) {}
  // Appends data; finished lines go to out, in order.
  void feed(const char* data, size_t len, std::vector<Line>* out);
  // End of input: a last line without its newline goes to out.
  void finish(std::vector<Line>* out);

 private:
  const size_t max_line_;
  std::string partial_;
  bool skipping_ = false;  // inside a line already reported as too long
};

// A 32-bit id as the page passes it: unsigned decimal, or a signed 32-bit value whose bit
// pattern is used. False for anything else.
bool parse_id(const std::string& text, uint32_t* out);

// Splits on ';', keeping empty items ("a;;b" has three).
std::vector<std::string> split_list(const std::string& text);

// JSON string literal with the quotes; invalid UTF-8 bytes become U+FFFD.
std::string json_string(const std::string& text);

}  // namespace cli
}  // namespace ptt
