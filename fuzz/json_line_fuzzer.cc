// Arbitrary bytes for pid, bundle id and path, through the UTF-8 repair and
// the writer. Every line must be one line of strict JSON with no raw control
// character, and give back exactly the repaired text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "snapshot/json_line.h"
#include "snapshot/utf8.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// Input: 4 bytes of pid, then the bundle id and the path separated by the
// first 0x00 byte (a path cannot hold one; a bundle id in this form neither).
census::AudioProcess processFrom(std::string_view bytes, bool repaired) {
  std::int32_t pid = 0;
  if (bytes.size() >= 4) {
    std::memcpy(&pid, bytes.data(), 4);
    bytes.remove_prefix(4);
  }
  const std::size_t split = bytes.find('\0');
  std::string_view bundleId = bytes.substr(0, split);
  std::string_view path =
      split == std::string_view::npos ? "" : bytes.substr(split + 1);
  if (repaired) {
    return {pid, census::repairUtf8(bundleId), census::repairUtf8(path),
            (pid & 1) != 0};
  }
  return {pid, std::string(bundleId), std::string(path), (pid & 1) != 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const census::AudioProcess repaired = processFrom(bytes, true);
  const census::AudioProcess raw = processFrom(bytes, false);

  census::JsonLineEncoder encoder;
  const std::string line = encoder.encodeLine({true, {repaired, repaired}});
  // The writer repairs what it is given just as the census does.
  check(encoder.encodeLine({true, {raw, raw}}) == line);

  check(!line.empty() && line.back() == '\n');
  for (std::size_t i = 0; i + 1 < line.size(); ++i) {
    check(static_cast<unsigned char>(line[i]) >= 0x20);
  }
  check(census::repairUtf8(line) == line);

  // A strict, independent parser (it also rejects ill-formed UTF-8).
  const auto parsed = nlohmann::ordered_json::parse(
      line.begin(), line.end() - 1, nullptr, /*allow_exceptions=*/false);
  check(!parsed.is_discarded());
  check(parsed.size() == 2 && parsed.begin().key() == "supported");
  const auto& processes = parsed.at("processes");
  check(processes.size() == 2);
  for (const auto& process : processes) {
    auto key = process.begin();
    check(key.key() == "pid" && *key == repaired.pid);
    check((++key).key() == "bundleId" && *key == repaired.bundleId);
    check((++key).key() == "path" && *key == repaired.path);
    check((++key).key() == "isRunningInput" && *key == repaired.isRunningInput);
    check(++key == process.end());
  }
  return 0;
}
