// The platform on macOS: Core Audio's process objects (macOS 14.4 and later)
// and libproc. The census's vocabulary matches Core Audio's one for one, so
// every call passes straight through. It builds with the macOS 13 SDKs and
// later: the census names the process properties itself.
#include <Availability.h>
#include <CoreAudio/AudioHardware.h>
#include <CoreFoundation/CoreFoundation.h>
#include <libproc.h>

#include <cstddef>
#include <string>
#include <vector>

#include "census/platform.h"
#include "snapshot/utf8.h"

namespace census {
namespace {

static_assert(sizeof(census::AudioObjectPropertyAddress) ==
              sizeof(::AudioObjectPropertyAddress));
static_assert(offsetof(census::AudioObjectPropertyAddress, mSelector) ==
              offsetof(::AudioObjectPropertyAddress, mSelector));
static_assert(offsetof(census::AudioObjectPropertyAddress, mScope) ==
              offsetof(::AudioObjectPropertyAddress, mScope));
static_assert(offsetof(census::AudioObjectPropertyAddress, mElement) ==
              offsetof(::AudioObjectPropertyAddress, mElement));
static_assert(census::kAudioObjectSystemObject == ::kAudioObjectSystemObject);
// Apple's names for the process properties first appear in the 14.2 SDK;
// with an older one there is nothing to compare ours with.
#if __MAC_OS_X_VERSION_MAX_ALLOWED >= 140200
static_assert(census::kAudioHardwarePropertyProcessObjectList ==
              ::kAudioHardwarePropertyProcessObjectList);
static_assert(census::kAudioProcessPropertyPID == ::kAudioProcessPropertyPID);
static_assert(census::kAudioProcessPropertyBundleID ==
              ::kAudioProcessPropertyBundleID);
static_assert(census::kAudioProcessPropertyIsRunningInput ==
              ::kAudioProcessPropertyIsRunningInput);
#endif
static_assert(census::kAudioObjectPropertyScopeGlobal ==
              ::kAudioObjectPropertyScopeGlobal);
static_assert(census::kAudioObjectPropertyElementMain ==
              ::kAudioObjectPropertyElementMain);
static_assert(census::kPathBufferSize == PROC_PIDPATHINFO_MAXSIZE);
static_assert(sizeof(StringRef) == sizeof(CFStringRef));
static_assert(sizeof(std::uint16_t) == sizeof(UniChar));

const ::AudioObjectPropertyAddress* coreAudio(
    const census::AudioObjectPropertyAddress& address) {
  return reinterpret_cast<const ::AudioObjectPropertyAddress*>(&address);
}

class CoreAudioPlatform final : public Platform {
 public:
  // The HAL delivers its notifications, which keep state such as the process
  // list current in our process, on the main run loop; ours never runs.
  // Without a run loop the HAL uses a thread of its own. A failure changes
  // nothing else: the reads still answer.
  CoreAudioPlatform() {
    const ::AudioObjectPropertyAddress address{
        kAudioHardwarePropertyRunLoop, ::kAudioObjectPropertyScopeGlobal,
        ::kAudioObjectPropertyElementMain};
    CFRunLoopRef none = nullptr;
    (void)AudioObjectSetPropertyData(::kAudioObjectSystemObject, &address, 0,
                                     nullptr, sizeof(CFRunLoopRef), &none);
  }

  OSStatus getPropertyDataSize(AudioObjectID object,
                               const AudioObjectPropertyAddress& address,
                               std::uint32_t& size) override {
    UInt32 dataSize = 0;
    const ::OSStatus status = AudioObjectGetPropertyDataSize(
        object, coreAudio(address), 0, nullptr, &dataSize);
    size = dataSize;
    return status;
  }

  OSStatus getPropertyData(AudioObjectID object,
                           const AudioObjectPropertyAddress& address,
                           std::uint32_t& size, void* data) override {
    UInt32 dataSize = size;
    const ::OSStatus status = AudioObjectGetPropertyData(
        object, coreAudio(address), 0, nullptr, &dataSize, data);
    size = dataSize;
    return status;
  }

  // By UTF-16 units: CFStringGetCString and CFStringGetBytes stop at an
  // unpaired surrogate and would drop the rest of the text.
  std::string stringBytes(StringRef string) override {
    const auto* const text = static_cast<CFStringRef>(string);
    const CFIndex length = CFStringGetLength(text);
    if (length <= 0) return {};
    std::vector<UniChar> units(static_cast<std::size_t>(length));
    CFStringGetCharacters(text, CFRangeMake(0, length), units.data());
    std::string bytes;
    bytes.reserve(units.size());
    appendUtf16AsUtf8(units.data(), units.size(), bytes);
    return bytes;
  }

  // The bundle identifier is the caller's to release (a Copy-rule result).
  void releaseString(StringRef string) override { CFRelease(string); }

  int pidPath(std::int32_t pid, char* buffer, std::uint32_t size) override {
    return proc_pidpath(pid, buffer, size);
  }

 private:
  bool systemIsAtLeast(SystemVersion /*version*/) override {
    // The list is only offered from 14.4 on. The check needs a literal
    // version.
    static_assert(kMinimumSystemVersion.major == 14 &&
                  kMinimumSystemVersion.minor == 4 &&
                  kMinimumSystemVersion.patch == 0);
    // Only an if condition lets the compiler see the check guarding code.
    if (__builtin_available(macOS 14.4, *)) return true;  // NOLINT
    return false;
  }
};

}  // namespace

Platform& systemPlatform() {
  static Platform* const platform = new CoreAudioPlatform;
  return *platform;
}

}  // namespace census
