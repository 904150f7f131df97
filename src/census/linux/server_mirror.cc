#include "census/linux/server_mirror.h"

#include <pipewire/pipewire.h>
#include <spa/param/param.h>

#include <cstring>

#include "census/linux/pipewire_props.h"
#include "census/linux/proc_files.h"

namespace census {

bool ServerMirror::attach(pw_core* core) {
  registry_ = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  if (registry_ == nullptr) return false;
  registryListener_ = {};
  pw_registry_add_listener(registry_, &registryListener_, &kRegistryEvents,
                           this);
  return true;
}

void ServerMirror::detach() {
  bound_.clear();
  wantedClients_.clear();
  pendingFormats_.clear();
  relaysBound_.reset();
  graph_ = {};
  if (registry_ != nullptr) {
    spa_hook_remove(&registryListener_);
    pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry_));
    registry_ = nullptr;
  }
}

void ServerMirror::settleFormats(std::uint64_t bindings) {
  while (!pendingFormats_.empty() &&
         pendingFormats_.front().first <= bindings) {
    const std::uint32_t id = pendingFormats_.front().second;
    pendingFormats_.pop_front();
    const auto node = graph_.nodes.find(id);
    if (node != graph_.nodes.end() && node->second.formatPending) {
      changeNode(id, [](GraphNode& n) { n.formatPending = false; });
    }
  }
}

// The new proxy; null when the object was bound already or cannot be.
pw_proxy* ServerMirror::bind(std::uint32_t id, const char* type,
                             std::uint32_t version, const void* events) {
  if (bound_.contains(id)) return nullptr;
  auto bound = std::make_unique<Bound>();
  bound->owner = this;
  bound->id = id;
  bound->proxy =
      static_cast<pw_proxy*>(pw_registry_bind(registry_, id, type, version, 0));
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
void ServerMirror::bindNode(std::uint32_t id) {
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
void ServerMirror::bindClient(std::uint32_t id) {
  bind(id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, &kClientEvents);
}

void ServerMirror::bindClientsOf(std::int32_t pid) {
  // Later clients of that pid are bound as their globals arrive.
  if (relaysBound_ == pid) return;
  relaysBound_ = pid;
  for (const auto& [id, client] : graph_.clients) {
    if (parsePid(client.secPid) == pid && !bound_.contains(id)) bindClient(id);
  }
}

// A node changes as `change` says; the verdict before it is taken first
// when it may end a flow.
template <typename Change>
void ServerMirror::changeNode(std::uint32_t id, Change change) {
  ++events_;
  GraphNode& node = graph_.nodes[id];
  GraphNode changed = node;
  change(changed);
  if (flowDiffers(node, changed)) {
    latch_.judge(graph_);
    latch_.flowMayStart();
  }
  node = std::move(changed);
}

void ServerMirror::onGlobal(void* data, std::uint32_t id,
                            std::uint32_t /*permissions*/, const char* type,
                            std::uint32_t /*version*/, const spa_dict* props) {
  auto* self = static_cast<ServerMirror*>(data);
  ++self->events_;
  Graph& graph = self->graph_;
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) == 0) {
    GraphClient& client = graph.clients[id];
    applyClientProps(client, props);
    client.serial = dictSerial(props);
    const std::optional<std::int32_t> pid = parsePid(client.secPid);
    if (pid) client.secStart = processStartTime(*pid);
    if (self->wantedClients_.erase(id) != 0 ||
        (pid && pid == graph.pulseServer)) {
      self->bindClient(id);
    }
  } else if (std::strcmp(type, PW_TYPE_INTERFACE_Node) == 0) {
    // A new node or link can only start flows: judged after the batch.
    GraphNode& node = graph.nodes[id];
    applyNodeProps(node, props);
    node.serial = dictSerial(props);
    self->latch_.flowMayStart();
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
      const bool linger =
          parseBool(dictValue(props, PW_KEY_OBJECT_LINGER).c_str());
      graph.links[id] = {
          *output, *input,
          linger ? std::nullopt : dictId(props, PW_KEY_CLIENT_ID)};
      self->latch_.flowMayStart();
    }
  }
}

void ServerMirror::onGlobalRemove(void* data, std::uint32_t id) {
  auto* self = static_cast<ServerMirror*>(data);
  ++self->events_;
  Graph& graph = self->graph_;
  if (graph.nodes.contains(id) || graph.links.contains(id)) {
    self->latch_.judge(graph);
  }
  // An object that goes may be one hidden from us.
  if (graph.nodes.contains(id) || graph.clients.contains(id)) {
    self->permissions_.ask(false);
  }
  const auto client = graph.clients.find(id);
  if (client != graph.clients.end()) {
    self->latch_.clientLeaving(graph, id, client->second);
  }
  self->bound_.erase(id);
  self->wantedClients_.erase(id);
  graph.clients.erase(id);
  graph.nodes.erase(id);
  graph.links.erase(id);
  graph.devices.erase(id);
}

void ServerMirror::onClientInfo(void* data, const pw_client_info* info) {
  auto* bound = static_cast<Bound*>(data);
  if ((info->change_mask & PW_CLIENT_CHANGE_MASK_PROPS) != 0) {
    GraphClient& client = bound->owner->graph_.clients[bound->id];
    applyClientProps(client, info->props);
    client.infoArrived = true;
  }
}

void ServerMirror::onNodeInfo(void* data, const pw_node_info* info) {
  auto* bound = static_cast<Bound*>(data);
  bound->owner->changeNode(bound->id, [&](GraphNode& node) {
    node.state = info->state == PW_NODE_STATE_RUNNING ? NodeState::kRunning
                                                      : NodeState::kOther;
    node.inputPorts = info->n_input_ports;
    node.outputPorts = info->n_output_ports;
    if ((info->change_mask & PW_NODE_CHANGE_MASK_PROPS) != 0) {
      applyNodeProps(node, info->props);
    }
  });
}

void ServerMirror::onNodeParam(void* data, int /*seq*/, std::uint32_t id,
                               std::uint32_t /*index*/, std::uint32_t /*next*/,
                               const spa_pod* param) {
  if (id != SPA_PARAM_Format) return;
  auto* bound = static_cast<Bound*>(data);
  bound->owner->changeNode(bound->id, [&](GraphNode& node) {
    node.formatRate = formatRate(param);
    node.formatPending = false;
  });
}

}  // namespace census
