#include "census/linux/input_latch.h"

#include <utility>

namespace census {

void InputLatch::judge(const Graph& graph) {
  if (!dirty_) return;
  dirty_ = false;
  for (const std::uint32_t client : clientsReceivingInput(graph)) {
    latched_.clients.insert(client);
  }
}

void InputLatch::clientLeaving(std::uint32_t id, const GraphClient& client) {
  if (latched_.clients.erase(id) != 0 && client.identity &&
      client.identity->pid) {
    latched_.pids.insert(*client.identity->pid);
  }
}

LatchedInput InputLatch::byPid(const Graph& graph) const {
  LatchedInput kept{{}, latched_.pids};
  for (const std::uint32_t id : latched_.clients) {
    const auto client = graph.clients.find(id);
    if (client != graph.clients.end() && client->second.identity &&
        client->second.identity->pid) {
      kept.pids.insert(*client->second.identity->pid);
    }
  }
  return kept;
}

LatchedInput InputLatch::take() { return std::exchange(latched_, {}); }

void InputLatch::clear() {
  latched_ = {};
  dirty_ = false;
}

}  // namespace census
