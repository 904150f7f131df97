#pragma once

#include <string>

#include "snapshot/snapshot.h"

namespace census {

// Appends the compact JSON form of `snapshot` to `out`, without a line end.
// Strings are escaped so that the text never holds a raw control character
// (hence never a line feed), every "/" is written as "\/", and other
// characters stay raw UTF-8; ill-formed UTF-8 is written as U+FFFD, so the
// result is always valid JSON whatever bytes the records hold.
// Throws std::bad_alloc when memory runs out; that is its only failure.
void appendJson(const Snapshot& snapshot, std::string& out);

// The run's one writer: reuses its buffer, carries nothing else between
// snapshots.
class JsonLineEncoder {
 public:
  // The snapshot's JSON text followed by one line feed; valid until the
  // next call.
  const std::string& encodeLine(const Snapshot& snapshot);

 private:
  std::string line_;
};

}  // namespace census
