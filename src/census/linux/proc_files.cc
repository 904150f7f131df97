#include "census/linux/proc_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <vector>

#include "census/linux/pipewire_graph.h"

namespace census {

std::string procPath(std::int32_t pid, std::string_view rest) {
  std::string path = "/proc/" + std::to_string(pid);
  path += rest;
  return path;
}

std::optional<std::string> readFile(const std::string& path,
                                    std::size_t limit) {
  const Fd fd(open(path.c_str(),
                   O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  struct stat info {};
  if (fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return std::nullopt;
  }
  std::string text;
  std::array<char, 4096> chunk{};
  while (text.size() < limit) {
    const ssize_t n = read(fd.get(), chunk.data(), chunk.size());
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(chunk.data(), static_cast<std::size_t>(n));
  }
  return text;
}

std::optional<std::uint64_t> processStartTime(std::int32_t pid) {
  // Asked for at every report, of every client's process: one read. The
  // kernel makes the line whole at the first read, and its one free-form
  // field, the name, is at most 15 bytes: 52 fields of at most 20 digits
  // each fit well within this.
  const Fd fd(open(procPath(pid, "/stat").c_str(),
                   O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW));
  if (fd.get() < 0) return std::nullopt;
  std::array<char, 4096> line{};
  const ssize_t length = read(fd.get(), line.data(), line.size());
  if (length <= 0 || static_cast<std::size_t>(length) == line.size()) {
    return std::nullopt;
  }
  // The name in parentheses may hold anything: fields count from its end.
  std::string_view rest(line.data(), static_cast<std::size_t>(length));
  const std::size_t close = rest.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  rest.remove_prefix(close + 1);
  // State is the 3rd field; the start time, the 22nd.
  for (int field = 2; field < 22; ++field) {
    const std::size_t space = rest.find(' ');
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space + 1);
  }
  return parseDecimal<std::uint64_t>(rest.substr(0, rest.find(' ')));
}

std::optional<std::int32_t> innermostPid(std::string_view status) {
  constexpr std::string_view kKey = "\nNSpid:";
  const std::size_t at = status.find(kKey);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view line = status.substr(at + kKey.size());
  line = line.substr(0, line.find('\n'));
  std::vector<std::string_view> fields;
  while (!line.empty()) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    line.remove_prefix(start);
    const std::size_t end = line.find_first_of(" \t");
    fields.push_back(line.substr(0, end));
    if (end == std::string_view::npos) break;
    line.remove_prefix(end);
  }
  if (fields.size() < 2) return std::nullopt;
  return parsePid(fields.back());
}

}  // namespace census
