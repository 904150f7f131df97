#pragma once

#include <string_view>

namespace census {

enum class WriteResult { kWritten, kReaderGone, kFailed };

// Writes all of `bytes` to `fd` as one write where the system allows,
// continuing after a partial write and retrying after EINTR, so a reader
// never sees part of a line followed by a pause. Needs SIGPIPE ignored to
// tell a departed reader from other failures.
WriteResult writeAll(int fd, std::string_view bytes);

}  // namespace census
