/*
 * Plays back the answers a test has scripted, and records the calls made. A list size query comes
 * first: it indexes the objects by id, and later property reads find their object through that
 * index. Strings are handed out as heap copies tracked in live_, which is how a leaked or doubly
 * released reference becomes countable. Scripted failures are returned in place of data, and
 * lookups of unknown objects fail with kBadObjectError.
 */
#include "census/fake_platform.h"

#include <algorithm>
#include <cstring>

namespace census {

// Frees what was never released, so a leak shows in liveStrings() and not as lost memory.
FakePlatform::~FakePlatform() {
  for (const std::string* string : live_) delete string;
}

bool FakePlatform::systemIsAtLeast(SystemVersion version) {
  ++calls;
  ++versionQuestions;
  // Says yes only when asked about exactly kMinimumSystemVersion, so a question about another
  // version reads as unsupported.
  return offers && version.major == kMinimumSystemVersion.major &&
         version.minor == kMinimumSystemVersion.minor &&
         version.patch == kMinimumSystemVersion.patch;
}

const FakeObject* FakePlatform::find(AudioObjectID object) const {
  const auto it = index_.find(object);
  // The index dates from the last size query, so the position is checked against the current
  // objects: a shorter list or a different id there counts as not found.
  if (it == index_.end() || it->second >= objects.size() ||
      objects[it->second].id != object) {
    return nullptr;
  }
  return &objects[it->second];
}

StringRef FakePlatform::handOut(std::string text) {
  const auto* string = new std::string(std::move(text));
  live_.insert(string);
  ++stringsHandedOut;
  return string;
}

OSStatus FakePlatform::getPropertyDataSize(
    AudioObjectID object, const AudioObjectPropertyAddress& address,
    std::uint32_t& size) {
  ++calls;
  if (object != kAudioObjectSystemObject ||
      address.mSelector != kAudioHardwarePropertyProcessObjectList) {
    return kBadObjectError;
  }
  // Counted before the scripted status is returned, so a report whose list query fails still
  // counts for fatalFromReport.
  ++listQueries_;
  index_.clear();
  for (std::size_t i = 0; i < objects.size(); ++i)
    index_.emplace(objects[i].id, i);
  if (listSizeStatus != kNoError) return listSizeStatus;
  size = listSizeBytes.value_or(
      static_cast<std::uint32_t>(objects.size() * sizeof(AudioObjectID)));
  return kNoError;
}

OSStatus FakePlatform::getPropertyData(
    AudioObjectID object, const AudioObjectPropertyAddress& address,
    std::uint32_t& size, void* data) {
  ++calls;
  if (recordReads) reads.emplace_back(object, address.mSelector);
  if (address.mScope != kAudioObjectPropertyScopeGlobal ||
      address.mElement != kAudioObjectPropertyElementMain) {
    return kBadObjectError;
  }

  if (object == kAudioObjectSystemObject &&
      address.mSelector == kAudioHardwarePropertyProcessObjectList) {
    if (listDataStatus != kNoError) return listDataStatus;
    // The smallest of the scripted count, the caller's room and the real number of objects. Slots
    // beyond it are left untouched, which is how a shrunken list leaves zeros behind.
    std::size_t count = std::min<std::size_t>(
        listShrinksTo.value_or(objects.size()), size / sizeof(AudioObjectID));
    count = std::min(count, objects.size());
    auto* ids = static_cast<AudioObjectID*>(data);
    for (std::size_t i = 0; i < count; ++i) ids[i] = objects[i].id;
    size = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
    return kNoError;
  }

  const auto failure = failures.find({object, address.mSelector});
  const FakeObject* target = find(object);
  if (address.mSelector == kAudioProcessPropertyBundleID) {
    if (size != sizeof(StringRef)) return kBadObjectError;
    if (failure != failures.end() || target == nullptr) {
      if (failedStringReadHandsOutReference) {
        *static_cast<StringRef*>(data) = handOut("from a failed read");
      }
      return failure != failures.end() ? failure->second : kBadObjectError;
    }
    // An absent bundle id succeeds without writing, so the caller keeps the null it started with.
    if (target->bundleId) {
      *static_cast<StringRef*>(data) = handOut(*target->bundleId);
    }
    return kNoError;
  }

  if (failure != failures.end()) return failure->second;
  if (target == nullptr || size != sizeof(std::uint32_t)) {
    return kBadObjectError;
  }
  std::optional<std::uint32_t> value;
  if (address.mSelector == kAudioProcessPropertyPID && target->pid) {
    // The pid travels as its 32 bits, and the memcpy below gives a signed reader the same value
    // back, negative ones included.
    value = static_cast<std::uint32_t>(*target->pid);
  } else if (address.mSelector == kAudioProcessPropertyIsRunningInput) {
    value = target->runningInput;
  }
  if (!value) return kBadObjectError;
  std::memcpy(data, &*value, sizeof *value);
  return kNoError;
}

std::string FakePlatform::stringBytes(StringRef string) {
  ++calls;
  const auto* text = static_cast<const std::string*>(string);
  // Looks up the pointer value before following it, so a reference already released gives an empty
  // string and freed memory is not read.
  return live_.contains(text) ? *text : std::string();
}

void FakePlatform::releaseString(StringRef string) {
  ++calls;
  const auto* text = static_cast<const std::string*>(string);
  // Only a live reference is deleted; a second release finds nothing to erase and is just counted.
  if (live_.erase(text) == 0) {
    ++badReleases;
    return;
  }
  ++stringsReleased;
  delete text;
}

int FakePlatform::pidPath(std::int32_t pid, char* buffer, std::uint32_t size) {
  ++calls;
  if (recordReads) pathLookups.push_back(pid);
  const auto it = paths.find(pid);
  if (it == paths.end()) return 0;
  const std::string& path = it->second;
  const std::size_t written = std::min<std::size_t>(path.size(), size);
  std::memcpy(buffer, path.data(), written);
  // A path of size bytes or more fills the buffer and gets no terminator, yet the full length is
  // returned, so the caller must look for the terminator itself.
  if (written < size) buffer[written] = '\0';
  return static_cast<int>(path.size());
}

}  // namespace census
