#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "census/linux/process_facts.h"

namespace census {

// Who a client is, as the kernel vouches for it; worked out once per client,
// since a connection's peer never changes.
struct ClientIdentity {
  std::optional<std::int32_t> pid;
  bool relayed = false;  // connected through the PulseAudio server
  // For a confirmed claim: when the claimed process started, so that a later
  // process with its pid is not taken for it.
  std::optional<std::uint64_t> claimStart;

  bool operator==(const ClientIdentity&) const = default;
};

// What the census needs to know of the audio server's objects, kept up to
// date by the connection and read by the rules below. Plain data, so the
// rules are testable without a server.
struct GraphClient {
  std::string secPid;  // pipewire.sec.pid: from the socket's credentials
  // When the process with that pid started, read as the client's global
  // arrived: the process that connected, not a later one with its pid.
  // Nullopt when it was gone by then.
  std::optional<std::uint64_t> secStart;
  std::string processId;     // application.process.id: the client's claim
  std::string access;        // pipewire.access: set by the access module
  std::string portalAppId;   // pipewire.access.portal.app_id
  std::string appId;         // application.id: the client's choice
  bool infoArrived = false;  // all its properties are known
  // object.serial: set by the server, in the order objects were made.
  std::optional<std::uint64_t> serial;
  // Whether the process that connected runs the PipeWire server's program
  // or a session manager's, beside it; once worked out.
  std::optional<bool> sessionManager;
  std::optional<ClientIdentity> identity;  // once worked out
  // Its pulse claim failed once: a claimant that exited, or one whose
  // connection the server has already closed, fails it until the server
  // drops the client. A second failure stands.
  bool claimLapsed = false;
  std::string lastBundleId;  // its process's, as the last report listed it
};

enum class NodeState { kOther, kRunning };

struct GraphNode {
  std::optional<std::uint32_t> clientId;  // client.id
  std::optional<std::uint32_t> deviceId;  // device.id
  std::string mediaClass;                 // media.class
  std::string appId;                      // application.id
  // object.linger: the node outlives its creator, and the server sets no
  // client.id on it, so a client.id it carries was written by a client.
  bool linger = false;
  // node.link-group: nodes of one client that pass data between them inside
  // it, as a loopback's capture and playback streams do.
  std::string linkGroup;
  // Its ports, as the server counts them.
  std::uint32_t inputPorts = 0;
  std::uint32_t outputPorts = 0;
  // The rate of its negotiated format, as the server holds it; unknown
  // until the node's Format param has been read.
  std::optional<std::uint32_t> formatRate;
  // Its format has been asked for and the server has not answered yet.
  bool formatPending = false;
  NodeState state = NodeState::kOther;
  // object.serial, as the node's global arrived with it.
  std::optional<std::uint64_t> serial;
};

struct GraphLink {
  GraphLink() = default;
  GraphLink(std::uint32_t output, std::uint32_t input,
            std::optional<std::uint32_t> client = std::nullopt)
      : outputNode(output), inputNode(input), clientId(client) {}

  std::uint32_t outputNode = 0;
  std::uint32_t inputNode = 0;
  // The client that made it, as the server set client.id; none for a
  // lingering link, whose client.id a client wrote.
  std::optional<std::uint32_t> clientId;
};

struct Graph {
  std::map<std::uint32_t, GraphClient> clients;
  std::map<std::uint32_t, GraphNode> nodes;
  std::map<std::uint32_t, GraphLink> links;
  // Devices, by id, with the client that owns each (if any).
  std::map<std::uint32_t, std::optional<std::uint32_t>> devices;
  // The PulseAudio server's pid, once a report has found it: whose streams
  // may be level meters.
  std::optional<std::int32_t> pulseServer;
  // While it is not known: the processes of clients it was looked for
  // among, so that it is looked for again only when a new one connects.
  std::set<std::int32_t> pulseSearched;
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

// A PulseAudio level meter's format runs at a few dozen frames a second
// (25 in peak mode); at this rate or below its stream receives levels. Just
// above, the server's resampling still hands over voice pitch.
inline constexpr std::uint32_t kMeterRateLimit = 100;

// The running nodes that audio from a running source reaches, in the
// direction it goes, over links and through any running nodes between:
// sinks and their monitors, filters, nodes of no client, and inside a
// client's link group from a member that takes data in to the members it
// passes it to (link_groups.h). What a node says of itself (its class, its
// device, its flags) decides nothing here but where data passes within its
// own client's group: a client can narrow that only downstream of its own
// nodes, which stay fed.
std::unordered_set<std::uint32_t> nodesFedBySource(const Graph& graph);

// The kernel's pid of a client: its own socket's peer credentials, or, for a
// client of the PulseAudio server (`pulseServer`), the pid it claims once
// the kernel confirms that process made a connection to that server (resolved
// out of a pid namespace if need be). A claim that cannot be confirmed, or
// that fits more than one process, gives the server's own pid. A confirmed
// claim is checked again at every report (graphProcesses).
ClientIdentity resolveIdentity(const GraphClient& client,
                               std::optional<std::int32_t> pulseServer,
                               ProcessFacts& facts);

// The clients charged with a node that carries audio or that audio input
// reaches, and of those the ones with such a node that audio input reaches
// and that is no level meter: the verdict on the graph as it stands at one
// moment. Only a PulseAudio client's stream may be a level meter, and
// until its format arrives it is left for a later moment; any other node
// whose format is on its way counts as receiving input.
struct ClientVerdicts {
  std::set<std::uint32_t> carrying;
  std::set<std::uint32_t> receiving;
};
ClientVerdicts judgeClients(const Graph& graph);

// Whether `judgeClients(graph)` may name a client that `seen` does not hold
// already: a client not yet carrying with a node that makes an entry, or
// one not yet receiving with a running node that a link enters or that is
// in a link group. No means a verdict would add nothing; a cheap walk of
// the nodes that spares the whole verdict while every flow is known.
bool verdictMayAdd(const Graph& graph, const std::set<std::uint32_t>& carrying,
                   const std::set<std::uint32_t>& receiving);

// A process whose client left since the last report, as the latch kept it:
// listed in the next report while a process with that pid and start time
// lives.
struct DepartedProcess {
  std::uint32_t objectId = 0;  // the id its client had
  std::int32_t pid = 0;
  std::uint64_t start = 0;
  std::string bundleId;
  bool runningInput = false;
  // For a relayed client never confirmed: the process it claimed, which
  // must still be the same one at the report (0: none).
  std::int32_t claimant = 0;
  std::uint64_t claimantStart = 0;

  bool operator==(const DepartedProcess&) const = default;
};

// The process a leaving client counts for, and its bundle id, as the last
// report listed it; the start time is the latch's to add. For a relayed
// client whose claim was never confirmed, the PulseAudio server, if the
// claimant (which the latch checks) still lives. Nullopt for a client with
// no pid.
struct Departure {
  DepartedProcess process;
  std::optional<std::int32_t> claimant;  // must be alive
  std::optional<std::uint64_t> start;    // the process's, where known
};
std::optional<Departure> departureOf(const Graph& graph, std::uint32_t id,
                                     const GraphClient& client);

// What the connection latched since the last report: the clients that had
// a node carrying audio, those that received input, and the processes
// whose clients have gone since.
struct LatchedInput {
  std::set<std::uint32_t> carrying;
  std::set<std::uint32_t> receiving;
  std::vector<DepartedProcess> departed;
};

// One entry per process that owns a node carrying audio, or a node that
// audio input reaches, now or at any moment since the last report (as
// `latched` says), and per process whose client did so and left since, in
// ascending order of its lowest client id; running input when one of its
// nodes was reached and is no level meter. A process whose client left
// keeps that client's id while no client has it now, and is placed after
// the others otherwise. A client's identity is worked out here the first
// time it is needed, once its properties have arrived, and kept in
// `graph`; until then the client is left for a later report. A pulse claim
// that no connection confirms is worked out again at the next look, the
// first time (the client may be closing). A confirmed pulse claim holds
// while its process is the same one (its start time), and counts only
// while no more clients claim that pid than the process made connections
// to the PulseAudio server: otherwise every claimant of it is listed under
// the server. Likewise, the clients of a process's socket
// credentials count as its own only while it holds as many connections to
// the PipeWire server: otherwise they are listed under that server, since
// the connection was handed on.
// `unsettled`, if given, says whether any client went under a server's pid
// because a count fell short or a claim failed: a connection that is
// closing does that too, until the server has dropped its client.
std::vector<GraphProcess> graphProcesses(Graph& graph, ProcessFacts& facts,
                                         const LatchedInput& latched = {},
                                         bool* unsettled = nullptr);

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
