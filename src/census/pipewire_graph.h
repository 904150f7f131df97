#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace census {

// What the census needs to know of the audio server's objects, kept up to
// date by the connection and read by the platform layer. Plain data, so the
// rules that turn it into process objects are testable without a server.
struct GraphClient {
  std::string secPid;       // pipewire.sec.pid: from the socket's credentials
  std::string processId;    // application.process.id: self-reported
  std::string api;          // client.api
  std::string portalAppId;  // pipewire.access.portal.app_id
  std::string appId;        // application.id
};

enum class NodeState { kOther, kRunning };

struct GraphNode {
  std::optional<std::uint32_t> clientId;  // client.id
  std::string mediaClass;                 // media.class
  std::string appId;                      // application.id
  bool monitor = false;                   // stream.monitor
  bool captureSink = false;               // stream.capture.sink
  NodeState state = NodeState::kOther;
};

struct GraphLink {
  std::uint32_t outputNode = 0;
  std::uint32_t inputNode = 0;
};

struct Graph {
  std::map<std::uint32_t, GraphClient> clients;
  std::map<std::uint32_t, GraphNode> nodes;
  std::map<std::uint32_t, GraphLink> links;
};

inline constexpr const char* kCaptureStreamClass = "Stream/Input/Audio";
inline constexpr const char* kPlaybackStreamClass = "Stream/Output/Audio";
inline constexpr const char* kSinkClass = "Audio/Sink";
inline constexpr const char* kPulseServerApi = "pipewire-pulse";

// Clients that own at least one audio stream node, in ascending id order.
std::vector<std::uint32_t> audioClientIds(const Graph& graph);

// The client's pid: the kernel-verified one, except for clients of the
// PulseAudio server, whose verified pid is that server's own. Absent when the
// client is gone or has no usable pid.
std::optional<std::int32_t> clientPid(const Graph& graph, std::uint32_t client);

// The client's application id; absent when it is gone or has none.
std::optional<std::string> clientAppId(const Graph& graph,
                                       std::uint32_t client);

// Whether one of the client's capture streams is running and records an
// input (not a level meter, not a recording of an output); absent when the
// client is gone.
std::optional<bool> clientRunningInput(const Graph& graph,
                                       std::uint32_t client);

// Whether a media class is that of an audio stream of a client.
bool isAudioStreamClass(std::string_view mediaClass);

// PipeWire's reading of a boolean property: "true" or "1".
bool parseBool(const char* value);

// A whole decimal number that fits T, nothing else around it.
template <typename T>
std::optional<T> parseDecimal(std::string_view text) {
  T value = 0;
  const char* end = text.data() + text.size();
  const auto [ptr, error] = std::from_chars(text.data(), end, value);
  if (error != std::errc() || ptr != end) return std::nullopt;
  return value;
}

// A decimal pid above 0 that fits 32 bits, nothing else.
std::optional<std::int32_t> parsePid(const std::string& text);

}  // namespace census
