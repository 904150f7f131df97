// The platform on Linux: processes that own a PipeWire node carrying audio,
// or one that audio input reaches, are the process objects. The connection
// (pipewire_connection) keeps the graph and what happened between reports,
// the rules live in pipewire_graph, the kernel's facts in
// process_facts_kernel; this file is the glue.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "census/linux/pid_path.h"
#include "census/linux/pipewire_connection.h"
#include "census/linux/pipewire_graph.h"
#include "census/linux/process_facts_kernel.h"
#include "census/platform.h"

namespace census {
namespace {

bool isProcessList(AudioObjectID object,
                   const AudioObjectPropertyAddress& address) {
  return object == kAudioObjectSystemObject &&
         address.mSelector == kAudioHardwarePropertyProcessObjectList;
}

class PipeWirePlatform final : public Platform {
 public:
  // The PulseAudio server is found where its clients find it. Copies of
  // another process's descriptors can be turned off, to run as where Yama
  // refuses them.
  PipeWirePlatform()
      : facts_(pulseSocketPaths(std::getenv("PULSE_SERVER"),        // NOLINT
                                std::getenv("PULSE_RUNTIME_PATH"),  // NOLINT
                                std::getenv("XDG_RUNTIME_DIR")),    // NOLINT
               !parseBool(std::getenv(                              // NOLINT
                   "AUDIO_CENSUS_NO_DESCRIPTOR_COPIES"))) {}

  OSStatus getPropertyDataSize(AudioObjectID object,
                               const AudioObjectPropertyAddress& address,
                               std::uint32_t& size) override {
    if (!isProcessList(object, address)) return kBadObjectError;
    // The list is taken here; the reads that follow in the same report see
    // the same entries. A server slow to answer gives the graph as it has
    // arrived; a lost one, no entries.
    processes_ = connection_.report(facts_).processes;
    size =
        static_cast<std::uint32_t>(processes_.size() * sizeof(AudioObjectID));
    return kNoError;
  }

  OSStatus getPropertyData(AudioObjectID object,
                           const AudioObjectPropertyAddress& address,
                           std::uint32_t& size, void* data) override {
    if (isProcessList(object, address)) {
      const std::size_t count = std::min<std::size_t>(
          processes_.size(), size / sizeof(AudioObjectID));
      auto* ids = static_cast<AudioObjectID*>(data);
      for (std::size_t i = 0; i < count; ++i) ids[i] = processes_[i].objectId;
      size = static_cast<std::uint32_t>(count * sizeof(AudioObjectID));
      return kNoError;
    }
    const GraphProcess* process = find(object);
    if (process == nullptr) return kBadObjectError;
    switch (address.mSelector) {
      case kAudioProcessPropertyPID:
        return writeScalar(process->pid, size, data);
      case kAudioProcessPropertyIsRunningInput:
        return writeScalar<std::uint32_t>(process->runningInput ? 1 : 0, size,
                                          data);
      case kAudioProcessPropertyBundleID:
        if (size != sizeof(StringRef)) return kBadObjectError;
        if (!process->bundleId.empty()) {
          *static_cast<StringRef*>(data) = new std::string(process->bundleId);
        }
        return kNoError;
      default:
        return kBadObjectError;
    }
  }

  std::string stringBytes(StringRef string) override {
    return *static_cast<const std::string*>(string);
  }

  void releaseString(StringRef string) override {
    delete static_cast<const std::string*>(string);
  }

  int pidPath(std::int32_t pid, char* buffer, std::uint32_t size) override {
    return linuxPidPath(pid, buffer, size);
  }

  [[nodiscard]] const char* fatalFailure() const override {
    return connection_.failure();
  }

 private:
  bool systemIsAtLeast(SystemVersion /*version*/) override { return true; }

  // Entries are in ascending object id order.
  [[nodiscard]] const GraphProcess* find(AudioObjectID object) const {
    const auto it = std::ranges::lower_bound(processes_, object, {},
                                             &GraphProcess::objectId);
    return it != processes_.end() && it->objectId == object ? &*it : nullptr;
  }

  template <typename Value>
  static OSStatus writeScalar(Value value, std::uint32_t& size, void* data) {
    if (size != sizeof(Value)) return kBadObjectError;
    std::memcpy(data, &value, sizeof(Value));
    return kNoError;
  }

  PipeWireConnection connection_;
  LinuxProcessFacts facts_;
  std::vector<GraphProcess> processes_;
};

}  // namespace

Platform& systemPlatform() {
  static Platform* const platform = new PipeWirePlatform;
  return *platform;
}

}  // namespace census
