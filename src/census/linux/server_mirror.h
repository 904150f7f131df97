#pragma once

#include <pipewire/client.h>
#include <pipewire/core.h>
#include <pipewire/node.h>

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>

#include "census/linux/input_latch.h"
#include "census/linux/permission_watch.h"
#include "census/linux/pipewire_graph.h"

namespace census {

// The server's objects as the census needs them: the registry's globals in,
// a proxy for each node and for each client that owns one, their events
// kept in a Graph. Each change is shown to the latch first, so that it
// judges every moment at which data flowed. Not thread-safe: its owner
// serializes every call and every dispatch.
class ServerMirror {
 public:
  ServerMirror(InputLatch& latch, PermissionWatch& permissions)
      : latch_(latch), permissions_(permissions) {}
  ServerMirror(const ServerMirror&) = delete;
  ServerMirror& operator=(const ServerMirror&) = delete;
  ServerMirror(ServerMirror&&) = delete;
  ServerMirror& operator=(ServerMirror&&) = delete;
  ~ServerMirror() { detach(); }

  // Mirrors the registry of a new connection; false (with errno) when it
  // cannot be had.
  bool attach(pw_core* core);
  // Every proxy goes, and the graph with them.
  void detach();

  [[nodiscard]] Graph& graph() { return graph_; }
  [[nodiscard]] const Graph& graph() const { return graph_; }

  // Binds every client whose socket credentials name `pid` (the PulseAudio
  // server), nodes or not, for the claims their properties make; later ones
  // are bound as they come.
  void bindClientsOf(std::int32_t pid);

  // How many objects have been bound so far, counting up for the whole run:
  // a sync sent after the nth binding is answered after its first info.
  [[nodiscard]] std::uint64_t bindings() const { return bindings_; }
  // Everything bound up to the `bindings`th has had its answer: a node with
  // no format by then has none that can be read.
  void settleFormats(std::uint64_t bindings);

  // How many events the server has sent so far.
  [[nodiscard]] std::uint64_t events() const { return events_; }

 private:
  // A proxy of ours for one client or node, with its listener.
  struct Bound {
    ServerMirror* owner = nullptr;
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

  pw_proxy* bind(std::uint32_t id, const char* type, std::uint32_t version,
                 const void* events);
  void bindNode(std::uint32_t id);
  void bindClient(std::uint32_t id);

  template <typename Change>
  void changeNode(std::uint32_t id, Change change);

  static void onGlobal(void* data, std::uint32_t id, std::uint32_t permissions,
                       const char* type, std::uint32_t version,
                       const spa_dict* props);
  static void onGlobalRemove(void* data, std::uint32_t id);
  static void onClientInfo(void* data, const pw_client_info* info);
  static void onNodeInfo(void* data, const pw_node_info* info);
  static void onNodeParam(void* data, int seq, std::uint32_t id,
                          std::uint32_t index, std::uint32_t next,
                          const spa_pod* param);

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

  InputLatch& latch_;
  PermissionWatch& permissions_;
  pw_registry* registry_ = nullptr;
  spa_hook registryListener_{};
  std::map<std::uint32_t, std::unique_ptr<Bound>> bound_;
  std::set<std::uint32_t> wantedClients_;    // owners of nodes not yet seen
  std::optional<std::int32_t> relaysBound_;  // bindClientsOf's last pid
  // Nodes whose format is on its way, with their place in bindings_.
  std::deque<std::pair<std::uint64_t, std::uint32_t>> pendingFormats_;
  Graph graph_;
  std::uint64_t bindings_ = 0;
  std::uint64_t events_ = 0;
};

}  // namespace census
