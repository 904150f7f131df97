// The connection to PipeWire: a reader thread that takes the server's
// events as they come and latches input, and reports that wait for the
// server within a bound. Everything of the connection (the loop, the proxies,
// the graph, the latches) is touched only under one mutex; the reader drops
// it while it sleeps in poll.
#include "census/linux/pipewire_connection.h"

#include <pipewire/pipewire.h>
#include <poll.h>
#include <pthread.h>
#include <spa/param/format.h>
#include <spa/param/param.h>
#include <spa/pod/iter.h>
#include <spa/utils/dict.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <system_error>

namespace census {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// A server that has not answered by then costs one report of the graph as
// it has arrived, not a stalled reporter.
constexpr milliseconds kRoundTripLimit{300};
constexpr int kTimeoutsBeforeReconnect = 3;
// Bounded, so that a server that never stops talking cannot hold the lock.
constexpr int kMaxDispatches = 256;
// The reader needs little stack; a small one keeps the reporter small under
// tight memory limits.
constexpr std::size_t kReaderStack = 512U * 1024U;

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

// Whether two readings of a node differ in what decides where data flows.
bool flowDiffers(const GraphNode& a, const GraphNode& b) {
  return a.state != b.state || a.clientId != b.clientId ||
         a.mediaClass != b.mediaClass || a.linger != b.linger ||
         a.linkGroup != b.linkGroup || a.formatRate != b.formatRate ||
         a.formatPending != b.formatPending;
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

}  // namespace

class PipeWireConnection::State {
 public:
  State() {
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
    if (!context_) {
      fail(errno);
      return;
    }
    stopFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stopFd_ < 0) {
      fail(errno);
      return;
    }
    pthread_attr_t attributes;
    (void)pthread_attr_init(&attributes);
    (void)pthread_attr_setstacksize(&attributes, kReaderStack);
    const int error = pthread_create(&reader_, &attributes, &State::read, this);
    (void)pthread_attr_destroy(&attributes);
    if (error != 0) {
      fail(error);
      return;
    }
    readerStarted_ = true;
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  State(State&&) = delete;
  State& operator=(State&&) = delete;

  ~State() {
    if (readerStarted_) {
      {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
      }
      changed_.notify_all();
      const std::uint64_t one = 1;
      (void)write(stopFd_, &one, sizeof one);
      (void)pthread_join(reader_, nullptr);
    }
    if (stopFd_ >= 0) (void)close(stopFd_);
    const std::lock_guard lock(mutex_);
    disconnect();
  }

  PipeWireReport report(ProcessFacts& facts) {
    std::unique_lock lock(mutex_);
    if (!failure_.empty()) return {};
    if (broken_) disconnect();
    if (core_ == nullptr && !connect()) return {};
    const auto deadline = steady_clock::now() + kRoundTripLimit;
    Freshness freshness = refresh(lock, deadline);
    if (restricted_ && !broken_) {
      // Another client took our permissions away to hide its objects: a new
      // connection gets the permissions every client gets, and its graph is
      // the report, within the same bound.
      latchIfDirty();
      const LatchedInput latched = latchedPids();
      disconnect();
      if (!connect()) return {};
      latched_ = latched;
      freshness = refresh(lock, deadline);
    }
    if (broken_) {
      disconnect();
      return {};
    }
    latchIfDirty();
    PipeWireReport report{freshness, graphProcesses(graph_, facts, latched_)};
    latched_ = {};
    return report;
  }

  [[nodiscard]] const char* failure() const {
    return failure_.empty() ? nullptr : failure_.c_str();
  }

 private:
  // A proxy of ours for one client or node, with its listener.
  struct Bound {
    State* owner = nullptr;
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

  // The reader: sleeps in poll without the lock, then takes what arrived.
  static void* read(void* data) {
    auto* self = static_cast<State*>(data);
    std::array<pollfd, 2> fds{};
    fds[0] = {pw_loop_get_fd(self->loop_.get()), POLLIN, 0};
    fds[1] = {self->stopFd_, POLLIN, 0};
    for (;;) {
      if (poll(fds.data(), fds.size(), -1) < 0) {
        if (errno == EINTR) continue;
        return nullptr;
      }
      std::unique_lock lock(self->mutex_);
      // A broken connection may stay readable until the next report drops
      // it: wait for that rather than spin on it.
      self->changed_.wait(lock,
                          [&] { return !self->broken_ || self->stopping_; });
      if (self->stopping_) return nullptr;
      self->dispatch();
      self->latchIfDirty();
      lock.unlock();
      self->changed_.notify_all();
    }
  }

  // Brings the graph up to date, within the bound. The sync sent after the
  // last report has normally been answered while we slept: what arrived
  // meanwhile is all there is, and reading it costs no wait. Otherwise, or
  // when objects bound since still owe their info, a round trip (two at
  // most) as on a new connection.
  Freshness refresh(std::unique_lock<std::mutex>& lock,
                    steady_clock::time_point deadline) {
    checkPermissions();
    heard_ = false;
    const int awaited = presentSeq_;
    const std::uint64_t boundBeforeAwaited = boundAtPresent_;
    // The next report's sync goes out now, so that its answer waits for
    // the reader during the pause.
    presentSeq_ = queueSync();
    boundAtPresent_ = bindings_;
    dispatch();
    bool answered = isAnswered(awaited) && bindings_ == boundBeforeAwaited;
    if (!answered && !broken_) {
      bool boundDuring = false;
      answered = roundTrip(lock, deadline, boundDuring);
      // Objects bound during the round answer with their info only after
      // it: one more round brings it. Objects bound in that one wait for
      // the next report, so churn on the server cannot keep us here.
      if (answered && boundDuring) {
        answered = roundTrip(lock, deadline, boundDuring);
      }
      // A server that stays silent may be wedged for good: a new connection
      // finds out, and reports nothing stale meanwhile. One that is only
      // busy (its events keep coming, a flood from some client among them)
      // keeps its connection and the graph it keeps current.
      if (answered || heard_) {
        timeouts_ = 0;
      } else if (!broken_ && ++timeouts_ >= kTimeoutsBeforeReconnect) {
        broken_ = true;
      }
    }
    return answered ? Freshness::kCurrent : Freshness::kStale;
  }

  bool roundTrip(std::unique_lock<std::mutex>& lock,
                 steady_clock::time_point deadline, bool& boundDuring) {
    const std::uint64_t before = bindings_;
    const int seq = queueSync();
    dispatch();
    changed_.wait_until(lock, deadline,
                        [&] { return isAnswered(seq) || broken_; });
    boundDuring = bindings_ != before;
    return isAnswered(seq) && !broken_;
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
    restricted_ = false;
    permissionsAsked_ = false;
    presentSeq_ = 0;
    lastDone_ = 0;
    timeouts_ = 0;
    coreListener_ = {};
    pw_core_add_listener(core_, &coreListener_, &kCoreEvents, this);
    ownClient_ = pw_core_get_client(core_);
    if (ownClient_ != nullptr) {
      ownClientListener_ = {};
      pw_client_add_listener(ownClient_, &ownClientListener_, &kOwnClientEvents,
                             this);
    }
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
    if (core_ != nullptr) {
      bound_.clear();
      wantedClients_.clear();
      syncs_.clear();
      pendingFormats_.clear();
      graph_ = {};
      if (registry_ != nullptr) {
        spa_hook_remove(&registryListener_);
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
        registry_ = nullptr;
      }
      if (ownClient_ != nullptr) {
        spa_hook_remove(&ownClientListener_);
        ownClient_ = nullptr;  // the core's own, gone with it
      }
      spa_hook_remove(&coreListener_);
      pw_core_disconnect(core_);
      core_ = nullptr;
    }
    latched_ = {};
    dirty_ = false;
    broken_ = false;
    changed_.notify_all();
  }

  // Queues a sync; an iteration hands it to the socket. Its sequence
  // number, or 0 when the connection is broken.
  int queueSync() {
    const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
    if (seq <= 0) {
      broken_ = true;
      return 0;
    }
    syncs_.emplace_back(seq, bindings_);
    return seq;
  }

  // Everything bound before an answered sync was sent has had its answer:
  // a node with no format by then has none that can be read.
  void settle(int seq) {
    std::uint64_t settled = 0;
    while (!syncs_.empty() && syncs_.front().first <= seq) {
      settled = syncs_.front().second;
      syncs_.pop_front();
    }
    while (!pendingFormats_.empty() &&
           pendingFormats_.front().first <= settled) {
      const std::uint32_t id = pendingFormats_.front().second;
      pendingFormats_.pop_front();
      const auto node = graph_.nodes.find(id);
      if (node != graph_.nodes.end() && node->second.formatPending) {
        changeNode(id, [](GraphNode& n) { n.formatPending = false; });
      }
    }
  }

  // The server answers syncs in order, with growing sequence numbers.
  [[nodiscard]] bool isAnswered(int seq) const {
    return seq != 0 && lastDone_ >= seq;
  }

  // Sends what is queued and takes what has arrived, without waiting.
  void dispatch() {
    pw_loop_enter(loop_.get());
    for (int i = 0; i < kMaxDispatches && !broken_; ++i) {
      const int result = pw_loop_iterate(loop_.get(), 0);
      if (result < 0 && result != -EINTR) broken_ = true;
      if (result <= 0) break;
    }
    pw_loop_leave(loop_.get());
  }

  // Asks the server what we may see; the answer comes before the next
  // sync's. Asked at each report and whenever an object of the graph goes,
  // which is what a restriction looks like from here.
  void checkPermissions(bool always = true) {
    if (ownClient_ == nullptr || (!always && permissionsAsked_)) return;
    pw_client_get_permissions(ownClient_, 0, UINT32_MAX);
    permissionsAsked_ = true;
  }

  // The latches of clients whose process is known, by pid: what survives a
  // new connection.
  [[nodiscard]] LatchedInput latchedPids() const {
    LatchedInput kept{{}, latched_.pids};
    for (const std::uint32_t id : latched_.clients) {
      const auto client = graph_.clients.find(id);
      if (client != graph_.clients.end() && client->second.identity &&
          client->second.identity->pid) {
        kept.pids.insert(*client->second.identity->pid);
      }
    }
    return kept;
  }

  // The verdict on the graph as it stands, kept until the next report.
  // Taken only before a change that can end a flow, and after a batch of
  // events, when a change since may have started one: so every moment at
  // which data flowed is judged, and a flood of events costs no more than
  // the changes that matter.
  void latchIfDirty() {
    if (!dirty_) return;
    dirty_ = false;
    for (const std::uint32_t client : clientsReceivingInput(graph_)) {
      latched_.clients.insert(client);
    }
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
    ++bindings_;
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
    graph_.nodes[id].formatPending = true;
    pendingFormats_.emplace_back(bindings_, id);
  }

  // Clients are bound, for their full properties, only once they own a
  // node: a server with thousands of other clients coming and going costs
  // us their globals, not a proxy each.
  void bindClient(std::uint32_t id) {
    bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, &kClientEvents);
  }

  // A node changes as `change` says; the verdict before it is taken first
  // when it may end a flow.
  template <typename Change>
  void changeNode(std::uint32_t id, Change change) {
    heard_ = true;
    GraphNode& node = graph_.nodes[id];
    GraphNode changed = node;
    change(changed);
    if (flowDiffers(node, changed)) {
      latchIfDirty();
      dirty_ = true;
    }
    node = std::move(changed);
  }

  static void onDone(void* data, std::uint32_t id, int seq) {
    auto* self = static_cast<State*>(data);
    self->heard_ = true;
    if (id != PW_ID_CORE) return;
    self->lastDone_ = std::max(self->lastDone_, seq);
    self->settle(seq);
  }

  static void onError(void* data, std::uint32_t id, int /*seq*/, int res,
                      const char* /*message*/) {
    // An error on the core itself ends the connection: the socket closed
    // (-EPIPE), the server spoke garbage (-EPROTO), or anything else it
    // cannot go on from. Errors on single objects (one that vanished while
    // we bound it) need nothing.
    if (id == PW_ID_CORE && res != -ENOENT) {
      static_cast<State*>(data)->broken_ = true;
    }
  }

  static void onGlobal(void* data, std::uint32_t id,
                       std::uint32_t /*permissions*/, const char* type,
                       std::uint32_t /*version*/, const spa_dict* props) {
    auto* self = static_cast<State*>(data);
    self->heard_ = true;
    Graph& graph = self->graph_;
    if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
      applyClientProps(graph.clients[id], props);
      if (self->wantedClients_.erase(id) != 0) self->bindClient(id);
    } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
      // A new node or link can only start flows: judged after the batch.
      GraphNode& node = graph.nodes[id];
      applyNodeProps(node, props);
      self->dirty_ = true;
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
      if (output && input) {
        graph.links[id] = {*output, *input};
        self->dirty_ = true;
      }
    }
  }

  static void onGlobalRemove(void* data, std::uint32_t id) {
    auto* self = static_cast<State*>(data);
    self->heard_ = true;
    Graph& graph = self->graph_;
    if (graph.nodes.contains(id) || graph.links.contains(id)) {
      self->latchIfDirty();
    }
    // One question at a time: churn must not become a flood of them.
    if (graph.nodes.contains(id) || graph.clients.contains(id)) {
      self->checkPermissions(false);
    }
    // A latched client that leaves before the report is still its
    // process's, if the report lists that process.
    const auto client = graph.clients.find(id);
    if (client != graph.clients.end() &&
        self->latched_.clients.erase(id) != 0 && client->second.identity &&
        client->second.identity->pid) {
      self->latched_.pids.insert(*client->second.identity->pid);
    }
    self->bound_.erase(id);
    self->wantedClients_.erase(id);
    graph.clients.erase(id);
    graph.nodes.erase(id);
    graph.links.erase(id);
    graph.devices.erase(id);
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
    bound->owner->changeNode(bound->id, [&](GraphNode& node) {
      node.state = info->state == PW_NODE_STATE_RUNNING ? NodeState::kRunning
                                                        : NodeState::kOther;
      if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
        applyNodeProps(node, info->props);
      }
    });
  }

  static void onNodeParam(void* data, int /*seq*/, std::uint32_t id,
                          std::uint32_t /*index*/, std::uint32_t /*next*/,
                          const spa_pod* param) {
    if (id != SPA_PARAM_Format) return;
    auto* bound = static_cast<Bound*>(data);
    bound->owner->changeNode(bound->id, [&](GraphNode& node) {
      node.formatRate = formatRate(param);
      node.formatPending = false;
    });
  }

  // Any object we may not read is one another client hid from us.
  static void onOwnPermissions(void* data, std::uint32_t /*index*/,
                               std::uint32_t count,
                               const pw_permission* permissions) {
    auto* self = static_cast<State*>(data);
    self->permissionsAsked_ = false;
    for (std::uint32_t i = 0; i < count; ++i) {
      if ((permissions[i].permissions & PW_PERM_R) == 0) {
        self->restricted_ = true;
      }
    }
  }

  static constexpr pw_core_events kCoreEvents = {
      .version = PW_VERSION_CORE_EVENTS, .done = onDone, .error = onError};
  static constexpr pw_registry_events kRegistryEvents = {
      .version = PW_VERSION_REGISTRY_EVENTS,
      .global = onGlobal,
      .global_remove = onGlobalRemove};
  static constexpr pw_client_events kClientEvents = {
      .version = PW_VERSION_CLIENT_EVENTS, .info = onClientInfo};
  static constexpr pw_client_events kOwnClientEvents = {
      .version = PW_VERSION_CLIENT_EVENTS, .permissions = onOwnPermissions};
  static constexpr pw_node_events kNodeEvents = {
      .version = PW_VERSION_NODE_EVENTS,
      .info = onNodeInfo,
      .param = onNodeParam};

  std::mutex mutex_;
  std::condition_variable changed_;  // an answer arrived, or broken_ moved
  LoopHandle loop_;
  ContextHandle context_;
  std::string failure_;
  int stopFd_ = -1;
  pthread_t reader_{};
  bool readerStarted_ = false;
  bool stopping_ = false;
  pw_core* core_ = nullptr;
  pw_registry* registry_ = nullptr;
  pw_client* ownClient_ = nullptr;  // our own client object on the server
  spa_hook coreListener_{};
  spa_hook ownClientListener_{};
  spa_hook registryListener_{};
  std::map<std::uint32_t, std::unique_ptr<Bound>> bound_;
  std::set<std::uint32_t> wantedClients_;  // owners of nodes not yet seen
  // Syncs in flight with bindings_ when each was sent, and nodes whose
  // format is on its way with their place in bindings_.
  std::deque<std::pair<int, std::uint64_t>> syncs_;
  std::deque<std::pair<std::uint64_t, std::uint32_t>> pendingFormats_;
  Graph graph_;
  LatchedInput latched_;
  bool dirty_ = false;  // a change since the last verdict may start a flow
  std::uint64_t bindings_ = 0;
  std::uint64_t boundAtPresent_ = 0;  // bindings_ when presentSeq_ was sent
  int presentSeq_ = 0;                // the sync sent for the next report
  int lastDone_ = 0;                  // the last sync the server answered
  int timeouts_ = 0;
  bool broken_ = false;
  bool restricted_ = false;  // another client cut what we may see
  bool heard_ = false;       // the server sent events during this report
  bool permissionsAsked_ = false;
};

PipeWireConnection::PipeWireConnection() : state_(std::make_unique<State>()) {}

PipeWireConnection::~PipeWireConnection() = default;

PipeWireReport PipeWireConnection::report(ProcessFacts& facts) {
  return state_->report(facts);
}

const char* PipeWireConnection::failure() const { return state_->failure(); }

}  // namespace census
