/*
 * Turns a Snapshot into one line of JSON by appending to a single string. Text is copied in runs
 * of plain bytes, broken only where a byte needs escaping or belongs to a non-ASCII sequence,
 * which the UTF-8 helper handles. Line feeds inside strings are escaped, so the one ending the
 * line is the only raw one.
 */
#include "snapshot/json_line.h"

#include <array>
#include <charconv>
#include <string_view>

#include "snapshot/utf8.h"

namespace census {
namespace {

// Bytes that end a run of characters written unchanged.
constexpr std::array<bool, 256> kSpecial = [] {
  std::array<bool, 256> table{};
  for (std::size_t c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  table['/'] = true;
  for (std::size_t c = 0x80; c < 0x100; ++c) table[c] = true;
  return table;
}();

void appendEscapedControl(unsigned char c, std::string& out) {
  switch (c) {
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    default:
      break;
  }
  constexpr std::string_view kHex = "0123456789abcdef";
  const char escape[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
  out.append(escape, sizeof escape);
}

void appendString(std::string_view text, std::string& out) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    // The cast matters where char is signed: byte 0xC3 would otherwise be a negative index.
    while (i < text.size() && !kSpecial[static_cast<unsigned char>(text[i])]) {
      ++i;
    }
    out.append(text.substr(start, i - start));
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      // The helper's return value is how far to advance, so it must be above zero or this loop
      // would never end.
      i += appendRepairedSequence(text.substr(i), out);
      continue;
    }
    if (c < 0x20) {
      appendEscapedControl(c, out);
    } else {
      // Only the quote, backslash and slash get here, and each is escaped by a backslash before
      // itself.
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

void appendBool(bool value, std::string& out) {
  out.append(value ? "true" : "false");
}

void appendProcess(const AudioProcess& process, std::string& out) {
  out.append("{\"pid\":");
  std::array<char, 16> digits{};
  const auto result =
      std::to_chars(digits.data(), digits.data() + digits.size(), process.pid);
  // to_chars writes no terminating null, so result.ptr marks where the digits end.
  out.append(digits.data(), result.ptr);
  out.append(",\"bundleId\":");
  appendString(process.bundleId, out);
  out.append(",\"path\":");
  appendString(process.path, out);
  out.append(",\"isRunningInput\":");
  appendBool(process.isRunningInput, out);
  out.push_back('}');
}

}  // namespace

void appendJson(const Snapshot& snapshot, std::string& out) {
  out.append("{\"supported\":");
  appendBool(snapshot.supported, out);
  out.append(",\"processes\":[");
  bool first = true;
  for (const AudioProcess& process : snapshot.processes) {
    if (!first) out.push_back(',');
    first = false;
    appendProcess(process, out);
  }
  out.append("]}");
}

// The returned reference is to the encoder's own buffer, which the next call overwrites; use the
// line before encoding another.
const std::string& JsonLineEncoder::encodeLine(const Snapshot& snapshot) {
  line_.clear();
  appendJson(snapshot, line_);
  line_.push_back('\n');
  return line_;
}

}  // namespace census
