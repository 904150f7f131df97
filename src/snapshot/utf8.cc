/*
 * Turns arbitrary bytes or UTF-16 units into well-formed UTF-8, putting U+FFFD where the input is
 * broken. For bytes, utf8SequenceLength judges one sequence, appendRepairedSequence copies or
 * replaces it, and appendRepairedUtf8 repeats that over the text, copying ASCII runs whole. UTF-16
 * takes a separate path that joins surrogate pairs and encodes through appendCodePoint. No state
 * is kept between calls.
 */
#include "snapshot/utf8.h"

#include <cstdint>

namespace census {
namespace {

bool inRange(unsigned char byte, unsigned char low, unsigned char high) {
  return byte >= low && byte <= high;
}

// Does not check `cp`: the caller must already have replaced surrogates and kept to U+10FFFF. For
// example, U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void appendCodePoint(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view bytes, std::size_t& illFormed) {
  const auto at = [&](std::size_t i) {
    return static_cast<unsigned char>(bytes[i]);
  };
  // Reads byte 0 unchecked, so `bytes` must not be empty.
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;

  // Table 3-7 of the Unicode Standard: the allowed range of the second byte
  // depends on the lead; later bytes are always 80..BF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // C0 and C1 are left out because they could only encode values below 0x80, which take one byte.
  if (inRange(lead, 0xC2, 0xDF)) {
    length = 2;
  } else if (lead == 0xE0) {
    length = 3;
    // A lower second byte would encode a value below 0x800, an overlong form.
    low = 0xA0;
  } else if (inRange(lead, 0xE1, 0xEC) || inRange(lead, 0xEE, 0xEF)) {
    length = 3;
  } else if (lead == 0xED) {
    length = 3;
    // ED followed by A0 or more would encode a surrogate.
    high = 0x9F;
  } else if (lead == 0xF0) {
    length = 4;
    low = 0x90;
  } else if (inRange(lead, 0xF1, 0xF3)) {
    length = 4;
  } else if (lead == 0xF4) {
    length = 4;
    // A higher second byte would pass U+10FFFF.
    high = 0x8F;
  } else {
    illFormed = 1;
    return 0;
  }

  for (std::size_t i = 1; i < length; ++i) {
    // The size test comes first so that a truncated sequence is not read past its end. `i` counts
    // the bytes accepted so far: E2 82 at the end gives 2, while E0 80 gives 1 and leaves the 80
    // to be judged alone.
    if (i >= bytes.size() || !inRange(at(i), low, high)) {
      illFormed = i;
      return 0;
    }
    low = 0x80;
    high = 0xBF;
  }
  return length;
}

void appendRepairedUtf8(std::string_view bytes, std::string& out) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t start = i;
    while (i < bytes.size() && static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
    }
    out.append(bytes.substr(start, i - start));
    // The ASCII run may end the text, and the call below needs at least one byte.
    if (i == bytes.size()) break;

    // Advances by at least 1 even on ill-formed input, so the loop ends.
    i += appendRepairedSequence(bytes.substr(i), out);
  }
}

std::size_t appendRepairedSequence(std::string_view bytes, std::string& out) {
  std::size_t illFormed = 0;
  const std::size_t length = utf8SequenceLength(bytes, illFormed);
  if (length > 0) {
    out.append(bytes.substr(0, length));
    return length;
  }
  out.append(kReplacementCharacter);
  return illFormed;
}

std::string repairUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  appendRepairedUtf8(bytes, out);
  return out;
}

void appendUtf16AsUtf8(const std::uint16_t* units, std::size_t count,
                       std::string& out) {
  constexpr char32_t kReplacement = 0xFFFD;
  for (std::size_t i = 0; i < count; ++i) {
    const char32_t unit = units[i];
    // The bound is tested before the next unit is read. A high surrogate without a low one falls
    // to the branch below, and the next unit is then judged by itself.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < count &&
        units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      const char32_t low = units[++i];
      // D83C DF99 gives 0x10000 + (0x3C << 10) + 0x399 = 0x1F399.
      appendCodePoint(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), out);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      appendCodePoint(kReplacement, out);
    } else {
      appendCodePoint(unit, out);
    }
  }
}

}  // namespace census
