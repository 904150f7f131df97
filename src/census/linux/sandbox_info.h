#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace census {

// The application id of a Flatpak sandbox, from the `/.flatpak-info` the
// sandbox holds at its root: read through the process's own root, one step
// at a time, each step's mount checked against that process's mount table
// (read again after each step, since a sandbox with a user namespace of its
// own can mount between two steps): a mount missing from it, or a FUSE one,
// ends the walk before any lookup in it. At most 64 KiB is read. Nullopt
// where the process has no such file or it holds no name.
std::optional<std::string> flatpakAppId(std::int32_t pid);

// The `name` of the `[Application]` group of a `.flatpak-info` (a GLib key
// file), the other groups ignored; the last one where it is given twice.
std::optional<std::string> flatpakAppName(std::string_view info);

}  // namespace census
