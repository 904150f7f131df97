// Arbitrary UTF-16 units through the UTF-16 to UTF-8 helper: the result is
// well-formed UTF-8 and reads back as the input with each unpaired surrogate
// replaced by U+FFFD.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "snapshot/utf8.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool isHigh(std::uint16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(std::uint16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// The input as it should come back: unpaired surrogates replaced.
std::vector<std::uint16_t> expected(const std::vector<std::uint16_t>& in) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (isHigh(in[i]) && i + 1 < in.size() && isLow(in[i + 1])) {
      out.push_back(in[i]);
      out.push_back(in[++i]);
    } else if (isHigh(in[i]) || isLow(in[i])) {
      out.push_back(0xFFFD);
    } else {
      out.push_back(in[i]);
    }
  }
  return out;
}

// Decodes well-formed UTF-8 back to UTF-16.
std::vector<std::uint16_t> toUtf16(const std::string& utf8) {
  std::vector<std::uint16_t> out;
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    const int length = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = length == 1   ? b
                  : length == 2 ? b & 0x1FU
                  : length == 3 ? b & 0x0FU
                                : b & 0x07U;
    for (int k = 1; k < length; ++k) {
      cp = (cp << 6) |
           (static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]) &
            0x3FU);
    }
    i += static_cast<std::size_t>(length);
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<std::uint16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<std::uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<std::uint16_t>(cp));
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  std::vector<std::uint16_t> units(size / 2);
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  std::string utf8;
  census::appendUtf16AsUtf8(units.data(), units.size(), utf8);
  check(census::repairUtf8(utf8) == utf8);
  check(toUtf16(utf8) == expected(units));
  return 0;
}
