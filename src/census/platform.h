#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace census {

// The audio system's vocabulary, as its process objects are addressed.
using AudioObjectID = std::uint32_t;
using OSStatus = std::int32_t;

struct AudioObjectPropertyAddress {
  std::uint32_t mSelector;
  std::uint32_t mScope;
  std::uint32_t mElement;
};

constexpr std::uint32_t fourCharCode(const char (&code)[5]) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(code[0]))
             << 24U |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[1]))
             << 16U |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8U |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

inline constexpr AudioObjectID kAudioObjectSystemObject = 1;
inline constexpr std::uint32_t kAudioHardwarePropertyProcessObjectList =
    fourCharCode("prs#");
inline constexpr std::uint32_t kAudioProcessPropertyPID = fourCharCode("ppid");
inline constexpr std::uint32_t kAudioProcessPropertyBundleID =
    fourCharCode("pbid");
inline constexpr std::uint32_t kAudioProcessPropertyIsRunningInput =
    fourCharCode("piri");
inline constexpr std::uint32_t kAudioObjectPropertyScopeGlobal =
    fourCharCode("glob");
inline constexpr std::uint32_t kAudioObjectPropertyElementMain = 0;

inline constexpr OSStatus kNoError = 0;
// What a layer answers for an object or property it does not have ("!obj").
inline constexpr auto kBadObjectError =
    static_cast<OSStatus>(fourCharCode("!obj"));

// A string handed out by the platform; whoever receives it releases it once.
using StringRef = const void*;

// Size of the buffer the executable path is read into.
inline constexpr std::uint32_t kPathBufferSize = 4096;

struct SystemVersion {
  int major;
  int minor;
  int patch;
};
// Below this the system has no process object list.
inline constexpr SystemVersion kMinimumSystemVersion{14, 4, 0};

// Everything the census asks of the operating system. One implementation per
// platform, chosen by the build; tests use a scripted fake. No call throws,
// except std::bad_alloc when memory runs out.
class Platform {
 public:
  Platform() = default;
  Platform(const Platform&) = delete;
  Platform& operator=(const Platform&) = delete;
  Platform(Platform&&) = delete;
  Platform& operator=(Platform&&) = delete;
  virtual ~Platform() = default;

  // Whether the system offers the process object list. The version question
  // is asked at the first call only: the running system cannot change under
  // us.
  bool offersProcessObjects() {
    if (!offers_) offers_ = systemIsAtLeast(kMinimumSystemVersion);
    return *offers_;
  }

  // Reports in `size` how many bytes the property holds.
  virtual OSStatus getPropertyDataSize(
      AudioObjectID object, const AudioObjectPropertyAddress& address,
      std::uint32_t& size) = 0;

  // On entry `size` is the capacity of `data`; on success the value is in
  // `data` and `size` holds the bytes written. A bundle identifier arrives as
  // a StringRef that the caller owns.
  virtual OSStatus getPropertyData(AudioObjectID object,
                                   const AudioObjectPropertyAddress& address,
                                   std::uint32_t& size, void* data) = 0;

  // The text of a string reference, as bytes meant to be UTF-8.
  virtual std::string stringBytes(StringRef string) = 0;
  virtual void releaseString(StringRef string) = 0;

  // Writes the executable path of `pid` into `buffer`, zero-terminated unless
  // it fills the buffer; returns its length, or 0 or less on failure.
  virtual int pidPath(std::int32_t pid, char* buffer, std::uint32_t size) = 0;

  // A failure that leaves the platform unable to answer for the rest of the
  // run (no thread, no memory, no file descriptor for the audio server), as
  // text for the user; null while there is none. Reports made after it are
  // not to be trusted, so the reporter ends instead of writing them.
  [[nodiscard]] virtual const char* fatalFailure() const { return nullptr; }

 private:
  virtual bool systemIsAtLeast(SystemVersion version) = 0;

  std::optional<bool> offers_;
};

// The build's platform, created on first use and never destroyed, so that an
// exit from the watchdog thread cannot tear it down under the census.
Platform& systemPlatform();

}  // namespace census
