// Parsing of console commands and JSON text for the answers.
#include "cli_command.h"

#include <arpa/inet.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace ptt {
namespace cli {
namespace {

// Only kId values are converted and collected into Command::numbers; kIpv4 is checked with
// inet_pton but kept as text, and kText is taken as typed.
enum class Arg { kId, kIpv4, kText };

struct Syntax {
  const char* word;
  std::vector<Arg> args;
};

// parse_command matches the first token exactly against each word here, and the argument count
// must match the list's length exactly.
const Syntax kSyntax[] = {
    {"init", {Arg::kIpv4, Arg::kId, Arg::kId}},
    {"join", {Arg::kId}},
    {"leave", {Arg::kId}},
    {"speak", {Arg::kId}},
    {"stop", {}},
    {"canspeak", {}},
    {"call", {Arg::kId}},
    {"hangup", {}},
    {"tempcall", {Arg::kText}},
    {"tempclose", {}},
    {"logout", {}},
    {"play", {Arg::kText}},
    {"stopplay", {}},
    {"download", {Arg::kText, Arg::kText, Arg::kText}},
    {"quit", {}},
};

// Length of the valid UTF-8 sequence at s[i], 0 when it is not one.
size_t utf8_sequence(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  size_t n = 0;
  uint32_t cp = 0;
  // 0xC0, 0xC1 and bytes above 0xF4 fall to the else branch: they can only start overlong forms or
  // code points past U+10FFFF.
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut off by the end of the string counts as invalid.
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // Overlong 3- and 4-byte forms are rejected; for example E0 80 80 decodes to 0, below 0x800, so
  // the result is 0.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  // UTF-16 surrogates are not valid in UTF-8: ED A0 80 decodes to 0xD800 and returns 0.
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

}  // namespace

bool parse_id(const std::string& text, uint32_t* out) {
  // 11 characters fit "-2147483648"; longer text is refused before strtoll, and the range check
  // below rejects anything else out of range.
  if (text.empty() || text.size() > 11) return false;
  // A leading '+' fails the digit check. "-1" passes and is cast to 4294967295.
  size_t start = text[0] == '-' ? 1 : 0;
  if (start == text.size()) return false;
  for (size_t i = start; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
  }
  errno = 0;
  const long long v = std::strtoll(text.c_str(), nullptr, 10);
  if (errno != 0 || v < -2147483648LL || v > 4294967295LL) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

bool needs_session(const std::string& word) {
  return word == "join" || word == "leave" || word == "call" || word == "tempcall";
}

void LineReader::feed(const char* data, size_t len, std::vector<Line>* out) {
  for (size_t i = 0; i < len;) {
    const char* nl = static_cast<const char*>(std::memchr(data + i, '\n', len - i));
    const size_t end = nl != nullptr ? static_cast<size_t>(nl - data) : len;
    if (!skipping_) {
      // partial_ only grows when the piece fits, so it never exceeds max_line_ and this
      // subtraction cannot wrap.
      const size_t room = max_line_ - partial_.size();
      // With max_line 4, partial "ab" and the chunk "cde\n", room is 2 and the piece is 3 bytes:
      // one too_long line is emitted and the rest is dropped up to the newline.
      if (end - i > room) {
        // Reported now, not when its newline comes: that may be never.
        partial_.clear();
        skipping_ = true;
        out->push_back(Line{std::string(), true});
      } else {
        partial_.append(data + i, end - i);
      }
    }
    if (nl == nullptr) break;
    // A line of exactly max_line_ bytes is still accepted; a skipped line is not emitted again at
    // its newline.
    if (!skipping_) out->push_back(Line{std::move(partial_), false});
    // The moved-from string is cleared so the next line starts empty.
    partial_.clear();
    skipping_ = false;
    i = end + 1;
  }
}

void LineReader::finish(std::vector<Line>* out) {
  // An unterminated last line that was already reported as too long is not reported again.
  if (!skipping_ && !partial_.empty()) out->push_back(Line{std::move(partial_), false});
  partial_.clear();
  skipping_ = false;
}

std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> items;
  size_t begin = 0;
  while (true) {
    const size_t end = text.find(';', begin);
    // Empty text yields one empty item, and "a;" yields "a" and "".
    items.push_back(text.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return items;
}

bool parse_command(const std::string& line, Command* cmd, std::string* error) {
  error->clear();
  if (line.size() > kMaxLine) {
    *error = "line too long";
    return false;
  }
  std::istringstream in(line);
  std::vector<std::string> tokens;
  std::string token;
  while (in >> token) tokens.push_back(token);
  // A blank or all-whitespace line returns false with the error left empty.
  if (tokens.empty()) return false;

  for (const auto& syntax : kSyntax) {
    if (tokens[0] != syntax.word) continue;
    // For example, "join" alone gives 0 against 1 and the error "join: expects 1 argument".
    if (tokens.size() - 1 != syntax.args.size()) {
      *error = tokens[0] + ": expects " + std::to_string(syntax.args.size()) + " argument" +
               (syntax.args.size() == 1 ? "" : "s");
      return false;
    }
    Command parsed;
    parsed.word = tokens[0];
    for (size_t i = 0; i < syntax.args.size(); ++i) {
      const std::string& arg = tokens[i + 1];
      if (syntax.args[i] == Arg::kIpv4) {
        in_addr addr{};
        if (::inet_pton(AF_INET, arg.c_str(), &addr) != 1) {
          *error = tokens[0] + ": not an IPv4 address: " + arg;
          return false;
        }
      }
      if (syntax.args[i] == Arg::kId) {
        uint32_t id = 0;
        if (!parse_id(arg, &id)) {
          *error = tokens[0] + ": not a 32-bit id: " + arg;
          return false;
        }
        parsed.numbers.push_back(id);
      }
      // Every argument goes to args, ids included, so args[i] is token i+1, while numbers holds
      // the ids only: for init, numbers[0] and numbers[1].
      parsed.args.push_back(arg);
    }
    *cmd = std::move(parsed);
    return true;
  }
  *error = "unknown command: " + tokens[0];
  return false;
}

std::string json_string(const std::string& text) {
  std::string out = "\"";
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    const size_t n = utf8_sequence(text, i);
    // Each invalid byte becomes its own U+FFFD, and decoding resumes at the next byte.
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (n > 1) {
      out.append(text, i, n);
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += "\"";
  return out;
}

}  // namespace cli
}  // namespace ptt
