// The platform where the system offers no audio process objects: every report
// says so. The executable path is still real, for the census's own sake.
#include "census/linux/pid_path.h"
#include "census/platform.h"

namespace census {
namespace {

class NoAudioPlatform final : public Platform {
 public:
  OSStatus getPropertyDataSize(AudioObjectID /*object*/,
                               const AudioObjectPropertyAddress& /*address*/,
                               std::uint32_t& /*size*/) override {
    return kBadObjectError;
  }
  OSStatus getPropertyData(AudioObjectID /*object*/,
                           const AudioObjectPropertyAddress& /*address*/,
                           std::uint32_t& /*size*/, void* /*data*/) override {
    return kBadObjectError;
  }
  std::string stringBytes(StringRef /*string*/) override { return {}; }
  void releaseString(StringRef /*string*/) override {}
  int pidPath(std::int32_t pid, char* buffer, std::uint32_t size) override {
    return linuxPidPath(pid, buffer, size);
  }

 private:
  bool systemIsAtLeast(SystemVersion /*version*/) override { return false; }
};

}  // namespace

Platform& systemPlatform() {
  static Platform* const platform = new NoAudioPlatform;
  return *platform;
}

}  // namespace census
