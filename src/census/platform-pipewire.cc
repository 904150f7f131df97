// The platform on Linux: processes that own a PipeWire node carrying audio
// are the process objects. One connection serves the whole run. Each report
// sends a sync for the next one; when the reporter wakes, the answer is
// normally waiting with everything the server said meanwhile, and it needs
// no round trip (two at most when it does). The rules live in pipewire_graph,
// the kernel's facts in process_facts-linux; this file is the glue.
#include <pipewire/pipewire.h>
#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/pod/iter.h>
#include <spa/utils/dict.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "census/pid_path.h"
#include "census/pipewire_graph.h"
#include "census/platform.h"
#include "census/process_facts-linux.h"

namespace census {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A server that has not answered by then costs one report of the last graph
// that was current, not a stalled reporter.
constexpr milliseconds kRoundTripLimit{300};

// Set by PipeWire's access module, with pipewire.access, for sandboxed
// apps; a client can add it itself where the module did not.
constexpr const char* kPortalAppIdKey = "pipewire.access.portal.app_id";

std::string dictValue(const spa_dict* dict, const char* key) {
  const char* value = dict != nullptr ? spa_dict_lookup(dict, key) : nullptr;
  return value != nullptr ? value : "";
}

std::optional<std::uint32_t> dictId(const spa_dict* dict, const char* key) {
  return parseDecimal<std::uint32_t>(dictValue(dict, key));
}

// The identity, once worked out, stays: a connection's peer never changes.
void applyClientProps(GraphClient& client, const spa_dict* props) {
  client.secPid = dictValue(props, PW_KEY_SEC_PID);
  client.processId = dictValue(props, PW_KEY_APP_PROCESS_ID);
  client.access = dictValue(props, PW_KEY_ACCESS);
  client.portalAppId = dictValue(props, kPortalAppIdKey);
  client.appId = dictValue(props, PW_KEY_APP_ID);
}

void applyNodeProps(GraphNode& node, const spa_dict* props) {
  node.clientId = dictId(props, PW_KEY_CLIENT_ID);
  node.deviceId = dictId(props, PW_KEY_DEVICE_ID);
  node.mediaClass = dictValue(props, PW_KEY_MEDIA_CLASS);
  node.appId = dictValue(props, PW_KEY_APP_ID);
  node.linger = parseBool(dictValue(props, PW_KEY_OBJECT_LINGER).c_str());
  node.linkGroup = dictValue(props, PW_KEY_NODE_LINK_GROUP);
}

// The sample rate of a negotiated format, a plain value or a choice of
// one; unknown for anything else (no format, a choice of rates).
std::optional<std::uint32_t> formatRate(const spa_pod* format) {
  if (format == nullptr) return std::nullopt;
  const spa_pod_prop* prop =
      spa_pod_find_prop(format, nullptr, SPA_FORMAT_AUDIO_rate);
  if (prop == nullptr) return std::nullopt;
  std::uint32_t values = 0;
  std::uint32_t choice = 0;
  const spa_pod* value = spa_pod_get_values(&prop->value, &values, &choice);
  std::int32_t rate = 0;
  if (values != 1 || choice != SPA_CHOICE_None ||
      spa_pod_get_int(value, &rate) != 0 || rate <= 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(rate);
}

template <auto Destroy>
struct Destroyer {
  template <typename T>
  void operator()(T* handle) const {
    Destroy(handle);
  }
};
using LoopHandle = std::unique_ptr<pw_loop, Destroyer<pw_loop_destroy>>;
using ContextHandle =
    std::unique_ptr<pw_context, Destroyer<pw_context_destroy>>;

// How current the graph is after a refresh.
enum class Freshness {
  kCurrent,  // everything the server said before the refresh has arrived
  kStale,    // the server is connected but did not answer in time
  kLost,     // no connection: no server, or it went away
};

class PipeWireConnection {
 public:
  PipeWireConnection() {
    // Standard error belongs to the reporter: nothing the library would log
    // may reach it, whatever the environment asks for.
    (void)setenv("PIPEWIRE_DEBUG", "0", 1);  // NOLINT(concurrency-mt-unsafe)
    pw_init(nullptr, nullptr);
    pw_log_set_level(SPA_LOG_LEVEL_NONE);
    loop_.reset(pw_loop_new(nullptr));
    if (!loop_) {
      fail(errno);
      return;
    }
    context_.reset(pw_context_new(loop_.get(), nullptr, 0));
    pw_log_set_level(SPA_LOG_LEVEL_NONE);  // the context reads its config
    if (!context_) fail(errno);
  }
  PipeWireConnection(const PipeWireConnection&) = delete;
  PipeWireConnection& operator=(const PipeWireConnection&) = delete;
  PipeWireConnection(PipeWireConnection&&) = delete;
  PipeWireConnection& operator=(PipeWireConnection&&) = delete;
  ~PipeWireConnection() { disconnect(); }

  Freshness refresh() {
    if (!failure_.empty()) return Freshness::kLost;
    if (core_ == nullptr && !connect()) return Freshness::kLost;
    pw_loop_enter(loop_.get());
    boundDuringRound_ = false;
    // The sync sent after the last report has been answered while we slept
    // on a server that keeps up: what arrived meanwhile is all there is, and
    // reading it costs no wait. Otherwise, or when objects bound just now
    // still owe their info, a round trip as on a new connection.
    const int awaited = presentSeq_;
    // The next report's sync goes out with this dispatch, in the same
    // wake-up, so that its answer waits in the socket when the reporter
    // wakes again.
    presentSeq_ = queueSync();
    bool answered = dispatchUntil(awaited) && !boundDuringRound_;
    if (!answered && !broken_) {
      const auto deadline = steady_clock::now() + kRoundTripLimit;
      boundDuringRound_ = false;  // what the dispatch bound, this round brings
      answered = roundTrip(deadline);
      // Objects bound during the round answer with their info only after
      // it: one more round brings it. Objects bound in that one wait for the
      // next report, so churn on the server cannot keep us here.
      if (answered && boundDuringRound_) answered = roundTrip(deadline);
      if (answered) {
        timeouts_ = 0;
      } else if (!broken_ && ++timeouts_ >= kTimeoutsBeforeReconnect) {
        // A server that stays silent may be wedged for good: a new
        // connection finds out, and reports nothing stale meanwhile.
        broken_ = true;
      }
    }
    pw_loop_leave(loop_.get());
    if (broken_) {
      disconnect();
      return Freshness::kLost;
    }
    return answered ? Freshness::kCurrent : Freshness::kStale;
  }

  Graph& graph() { return graph_; }

  // Why the connection can never be made; null while it can.
  [[nodiscard]] const char* failure() const {
    return failure_.empty() ? nullptr : failure_.c_str();
  }

 private:
  static constexpr int kTimeoutsBeforeReconnect = 3;
  static constexpr int kMaxDispatches = 256;

  // A proxy of ours for one client or node, with its info listener.
  struct Bound {
    PipeWireConnection* owner = nullptr;
    std::uint32_t id = 0;
    pw_proxy* proxy = nullptr;
    spa_hook listener{};

    Bound() = default;
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;
    Bound(Bound&&) = delete;
    Bound& operator=(Bound&&) = delete;
    ~Bound() {
      spa_hook_remove(&listener);
      pw_proxy_destroy(proxy);
    }
  };

  void fail(int error) {
    failure_ = std::generic_category().message(error != 0 ? error : ENOMEM);
  }

  bool connect() {
    core_ = pw_context_connect(context_.get(), nullptr, 0);
    if (core_ == nullptr) {
      // No server is a report of no clients; no descriptors or memory to
      // reach one is a reporter that cannot work.
      const int error = errno;
      if (error == EMFILE || error == ENFILE || error == ENOMEM ||
          error == ENOBUFS) {
        fail(error);
      }
      return false;
    }
    broken_ = false;
    presentSeq_ = 0;
    lastDone_ = 0;
    timeouts_ = 0;
    coreListener_ = {};
    pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
    registry_ = pw_core_get_registry(core_, PW_VERSION_REGISTRY, 0);
    if (registry_ == nullptr) {
      fail(errno);
      disconnect();
      return false;
    }
    registryListener_ = {};
    pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents,
                             this);
    return true;
  }

  void disconnect() {
    if (core_ == nullptr) return;
    bound_.clear();
    graph_ = {};
    if (registry_ != nullptr) {
      spa_hook_remove(&registryListener_);
      pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
      registry_ = nullptr;
    }
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }

  // Queues a sync; the next iteration hands it to the socket. Its sequence
  // number, or 0 when the connection is broken.
  int queueSync() {
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    if (seq <= 0) {
      broken_ = true;
      return 0;
    }
    return seq;
  }

  // The server answers syncs in order, with growing sequence numbers.
  [[nodiscard]] bool answered(int seq) const {
    return seq != 0 && lastDone_ >= seq;
  }

  // Dispatches what has arrived, without waiting, and sends what is queued;
  // whether `seq` has been answered.
  bool dispatchUntil(int seq) {
    // Bounded, so that a server that never stops talking cannot hold us.
    for (int i = 0; i < kMaxDispatches && !broken_; ++i) {
      if (iterate(0) <= 0 || answered(seq)) break;
    }
    return answered(seq) && !broken_;
  }

  int iterate(int timeoutMs) {
    const int result = pw_loop_iterate(loop_.get(), timeoutMs);
    if (result < 0 && result != -EINTR) broken_ = true;
    return result;
  }

  bool roundTrip(steady_clock::time_point deadline) {
    const int seq = queueSync();
    while (!answered(seq) && !broken_) {
      const auto left = std::chrono::duration_cast<milliseconds>(
                            deadline - steady_clock::now())
                            .count();
      if (left <= 0) return false;
      iterate(static_cast<int>(left));
    }
    return answered(seq) && !broken_;
  }

  // The new proxy; null when the object was bound already or cannot be.
  pw_proxy* bind(std::uint32_t id, const char* type, std::uint32_t version,
                 const void* events) {
    if (bound_.contains(id)) return nullptr;
    auto bound = std::make_unique<Bound>();
    bound->owner = this;
    bound->id = id;
    bound->proxy = static_cast<pw_proxy*>(
        pw_registry_bind(registry_, id, type, version, 0));
    if (bound->proxy == nullptr) return nullptr;
    pw_proxy_add_object_listener(bound->proxy, &bound->listener, events,
                                 bound.get());
    pw_proxy* proxy = bound->proxy;
    bound_[id] = std::move(bound);
    boundDuringRound_ = true;
    return proxy;
  }

  // Every node, whatever it says it is: audio may pass through any of them,
  // and only its info tells whether it runs. Its format, which the server
  // sends now and whenever it changes, tells a level meter from a recorder.
  void bindNode(std::uint32_t id) {
    pw_proxy* proxy =
        bind(id, PW_TYPE_INTERFACE_Node, PW_VERSION_NODE, &kNodeEvents);
    if (proxy == nullptr) return;
    std::uint32_t format = SPA_PARAM_Format;
    pw_node_subscribe_params(reinterpret_cast<pw_node*>(proxy), &format, 1);
  }

  // Clients are bound, for their full properties, only once they own a
  // node: a server with thousands of other clients coming and going costs
  // us their globals, not a proxy each.
  void bindClient(std::uint32_t id) {
    bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, &kClientEvents);
  }

  static void onDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<PipeWireConnection*>(data);
    if (id == PW_ID_CORE) self->lastDone_ = std::max(self->lastDone_, seq);
  }

  static void onError(void* data, std::uint32_t id, int /*seq*/, int res,
                      const char* /*message*/) {
    // An error on the core itself ends the connection: the socket closed
    // (-EPIPE), the server spoke garbage (-EPROTO), or anything else it
    // cannot go on from. Errors on single objects (one that vanished while
    // we bound it) need nothing.
    if (id == PW_ID_CORE && res != -ENOENT) {
      static_cast<PipeWireConnection*>(data)->broken_ = true;
    }
  }

  static void onGlobal(void* data, std::uint32_t id,
                       std::uint32_t /*permissions*/, const char* type,
                       std::uint32_t /*version*/, const spa_dict* props) {
    auto* self = static_cast<PipeWireConnection*>(data);
    Graph& graph = self->graph_;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
      applyClientProps(graph.clients[id], props);
      if (self->wantedClients_.erase(id) != 0) self->bindClient(id);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      GraphNode& node = graph.nodes[id];
      applyNodeProps(node, props);
      self->bindNode(id);
      if (node.clientId) {
        if (graph.clients.contains(*node.clientId)) {
          self->bindClient(*node.clientId);
        } else {
          self->wantedClients_.insert(*node.clientId);
        }
      }
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Device) == 0) {
      graph.devices[id] = dictId(props, PW_KEY_CLIENT_ID);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Link) == 0) {
      const auto output = dictId(props, PW_KEY_LINK_OUTPUT_NODE);
      const auto input = dictId(props, PW_KEY_LINK_INPUT_NODE);
      if (output && input) graph.links[id] = {*output, *input};
    }
  }

  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<PipeWireConnection*>(data);
    self->bound_.erase(id);
    self->wantedClients_.erase(id);
    self->graph_.clients.erase(id);
    self->graph_.nodes.erase(id);
    self->graph_.links.erase(id);
    self->graph_.devices.erase(id);
  }

  static void onClientInfo(void* data, const pw_client_info* info) {
    auto* bound = static_cast<Bound*>(data);
    if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0) {
      GraphClient& client = bound->owner->graph_.clients[bound->id];
      applyClientProps(client, info->props);
      client.infoArrived = true;
    }
  }

  static void onNodeInfo(void* data, const pw_node_info* info) {
    auto* bound = static_cast<Bound*>(data);
    GraphNode& node = bound->owner->graph_.nodes[bound->id];
    node.state = info->state == PW_NODE_STATE_RUNNING ? NodeState::kRunning
                                                      : NodeState::kOther;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
      applyNodeProps(node, info->props);
    }
  }

  static void onNodeParam(void* data, int /*seq*/, std::uint32_t id,
                          std::uint32_t /*index*/, std::uint32_t /*next*/,
                          const spa_pod* param) {
    if (id != SPA_PARAM_Format) return;
    auto* bound = static_cast<Bound*>(data);
    bound->owner->graph_.nodes[bound->id].formatRate = formatRate(param);
  }

  static constexpr pw_core_events kCoreEvents = {
      .version = PW_VERSION_CORE_EVENTS, .done = onDone, .error = onError};
  static constexpr pw_registry_events kRegistryEvents = {
      .version = PW_VERSION_REGISTRY_EVENTS,
      .global = onGlobal,
      .global_remove = onGlobalRemove};
  static constexpr pw_client_events kClientEvents = {
      .version = PW_VERSION_CLIENT_EVENTS, .info = onClientInfo};
  static constexpr pw_node_events kNodeEvents = {
      .version = PW_VERSION_NODE_EVENTS,
      .info = onNodeInfo,
      .param = onNodeParam};

  LoopHandle loop_;
  ContextHandle context_;
  std::string failure_;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  spa_hook coreListener_{};
  spa_hook registryListener_{};
  std::map<std::uint32_t, std::unique_ptr<Bound>> bound_;
  std::set<std::uint32_t> wantedClients_;  // owners of nodes not yet seen
  Graph graph_;
  int presentSeq_ = 0;  // the sync sent for the next report
  int lastDone_ = 0;    // the last sync the server answered
  int timeouts_ = 0;
  bool broken_ = false;
  bool boundDuringRound_ = false;
};

bool isProcessList(AudioObjectID object,
                   const AudioObjectPropertyAddress& address) {
  return object == kAudioObjectSystemObject &&
         address.mSelector == kAudioHardwarePropertyProcessObjectList;
}

class PipeWirePlatform final : public Platform {
 public:
  // The PulseAudio server is found where its clients find it.
  PipeWirePlatform()
      : facts_(pulseSocketPaths(std::getenv("PULSE_SERVER"),         // NOLINT
                                std::getenv("PULSE_RUNTIME_PATH"),   // NOLINT
                                std::getenv("XDG_RUNTIME_DIR"))) {}  // NOLINT

  OSStatus getPropertyDataSize(AudioObjectID object,
                               const AudioObjectPropertyAddress& address,
                               std::uint32_t& size) override {
    if (!isProcessList(object, address)) return kBadObjectError;
    // The list is taken here; the reads that follow in the same report see
    // the same entries.
    switch (connection_.refresh()) {
      case Freshness::kCurrent:
        processes_ = graphProcesses(connection_.graph(), facts_);
        break;
      case Freshness::kStale:
        break;  // the entries of the last graph that was current
      case Freshness::kLost:
        processes_.clear();
        break;
    }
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
