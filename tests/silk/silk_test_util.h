// Helpers for the decoder tests: whole files, and the packets of a SILK voice file without the
// file classes (the decoder library stands alone).
#pragma once

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ptt {
namespace silk_test {

inline std::string data_path(const std::string& name) { return std::string(PTT_SILK_TEST_DATA) + "/" + name; }

inline std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Payloads of the well-formed blocks, up to the first damaged one.
inline std::vector<std::vector<uint8_t>> packets_of(const std::vector<uint8_t>& file) {
  std::vector<std::vector<uint8_t>> out;
  size_t pos = 7;
  while (pos + 6 <= file.size()) {
    const unsigned word = (unsigned{file[pos]} << 8) | file[pos + 1];
    const size_t n = word & 0x1FFF;
    if ((word & 0xE000) > 0x6000 || n == 0 || pos + 6 + n > file.size()) break;
    out.emplace_back(file.begin() + static_cast<long>(pos + 6), file.begin() + static_cast<long>(pos + 6 + n));
    pos += 6 + n;
  }
  return out;
}

}  // namespace silk_test
}  // namespace ptt
