#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "census/process_facts.h"

namespace census {

// Who a client is, as the kernel vouches for it; worked out once per client,
// since a connection's peer never changes.
struct ClientIdentity {
  std::optional<std::int32_t> pid;
  bool relayed = false;  // connected through the PulseAudio server
};

// What the census needs to know of the audio server's objects, kept up to
// date by the connection and read by the rules below. Plain data, so the
// rules are testable without a server.
struct GraphClient {
  std::string secPid;        // pipewire.sec.pid: from the socket's credentials
  std::string processId;     // application.process.id: the client's claim
  std::string portalAppId;   // pipewire.access.portal.app_id: set by servers
  std::string appId;         // application.id: the client's choice
  bool infoArrived = false;  // all its properties are known
  std::optional<ClientIdentity> identity;  // once worked out
};

enum class NodeState { kOther, kRunning };

struct GraphNode {
  std::optional<std::uint32_t> clientId;  // client.id
  std::optional<std::uint32_t> deviceId;  // device.id
  std::string mediaClass;                 // media.class
  std::string appId;                      // application.id
  bool peaks = false;                     // resample.peaks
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
  // Devices, by id, with the client that owns each (if any).
  std::map<std::uint32_t, std::optional<std::uint32_t>> devices;
};

// One process as the census reports it: `objectId` is its lowest client id.
struct GraphProcess {
  std::uint32_t objectId = 0;
  std::int32_t pid = 0;
  std::string bundleId;
  bool runningInput = false;

  bool operator==(const GraphProcess&) const = default;
};

// An application id longer than this is a client trying to stall its host.
inline constexpr std::size_t kMaxAppIdBytes = 1024;

// Whether a node carries audio to or from the graph: an audio stream, a JACK
// client (which has no media class), a filter or a loopback.
bool carriesAudio(const GraphNode& node);

// Whether a media class is that of a node that audio input comes from.
bool isAudioSourceClass(std::string_view mediaClass);

// The kernel's pid of a client: its own socket's peer credentials, or, for a
// client of the PulseAudio server, the pid it claims once the kernel confirms
// that process is connected to that server (resolved out of a pid namespace
// if need be). A claim that cannot be confirmed gives the server's own pid.
ClientIdentity resolveIdentity(const GraphClient& client, ProcessFacts& facts);

// One entry per process that owns a node carrying audio, in ascending order
// of its lowest client id. A client's identity is worked out here the first
// time it is needed, once its properties have arrived, and kept in `graph`;
// until then the client is left for a later report.
std::vector<GraphProcess> graphProcesses(Graph& graph, ProcessFacts& facts);

// `text` cut to at most `limit` bytes, at a UTF-8 character boundary.
std::string_view clipUtf8(std::string_view text, std::size_t limit);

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
std::optional<std::int32_t> parsePid(std::string_view text);

}  // namespace census
