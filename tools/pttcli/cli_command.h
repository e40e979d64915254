// The headless console's line protocol: one command per input line, one JSON object per
// output line. Pure functions, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ptt {
namespace cli {

struct Command {
  std::string word;               // "init", "join", ...
  std::vector<std::string> args;  // as typed, validated for count and number format
  std::vector<uint32_t> numbers;  // the numeric arguments, in order
};

// Parses one line. On success fills cmd and returns true; otherwise error gets a short reason.
// Blank lines are neither: they return false with an empty error and are skipped.
bool parse_command(const std::string& line, Command* cmd, std::string* error);

// A 32-bit id as the page passes it: unsigned decimal, or a signed 32-bit value whose bit
// pattern is used. False for anything else.
bool parse_id(const std::string& text, uint32_t* out);

// Splits on ';', keeping empty items ("a;;b" has three).
std::vector<std::string> split_list(const std::string& text);

// JSON string literal with the quotes; invalid UTF-8 bytes become U+FFFD.
std::string json_string(const std::string& text);

}  // namespace cli
}  // namespace ptt
