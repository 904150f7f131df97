// A client that cuts another's view of the server, as a hostile program
// would: each new client of the given process, as it appears, either loses
// its permissions on the given objects or is destroyed.
//   kicker_client --restrict PID ID... | --destroy PID
#include <pipewire/pipewire.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Kicker {
  pw_registry* registry = nullptr;
  std::string pid;
  bool destroy = false;
  std::vector<std::uint32_t> hidden;
  std::vector<pw_proxy*> bound;
};

void onGlobal(void* data, std::uint32_t id, std::uint32_t /*permissions*/,
              const char* type, std::uint32_t /*version*/,
              const spa_dict* props) {
  auto* kicker = static_cast<Kicker*>(data);
  if (std::strcmp(type, PW_TYPE_INTERFACE_Client) != 0 || props == nullptr) {
    return;
  }
  const char* pid = spa_dict_lookup(props, PW_KEY_SEC_PID);
  if (pid == nullptr || kicker->pid != pid) return;
  if (kicker->destroy) {
    pw_registry_destroy(kicker->registry, id);
    return;
  }
  auto* client = static_cast<pw_client*>(pw_registry_bind(
      kicker->registry, id, PW_TYPE_INTERFACE_Client, PW_VERSION_CLIENT, 0));
  if (client == nullptr) return;
  std::vector<pw_permission> permissions;
  for (const std::uint32_t hidden : kicker->hidden) {
    permissions.push_back(PW_PERMISSION_INIT(hidden, 0));
  }
  pw_client_update_permissions(client,
                               static_cast<std::uint32_t>(permissions.size()),
                               permissions.data());
  kicker->bound.push_back(reinterpret_cast<pw_proxy*>(client));
}

}  // namespace

int main(int argc, char** argv) {
  Kicker kicker;
  if (argc >= 3 && std::strcmp(argv[1], "--destroy") == 0 && argc == 3) {
    kicker.destroy = true;
  } else if (argc >= 4 && std::strcmp(argv[1], "--restrict") == 0) {
    for (int i = 3; i < argc; ++i) {
      kicker.hidden.push_back(
          static_cast<std::uint32_t>(std::strtoul(argv[i], nullptr, 10)));
    }
  } else {
    (void)std::fputs(
        "usage: kicker_client --restrict PID ID... | --destroy PID\n", stderr);
    return 2;
  }
  kicker.pid = argv[2];
  pw_init(nullptr, nullptr);
  pw_main_loop* loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);
  pw_core* core = pw_context_connect(context, nullptr, 0);
  if (core == nullptr) return 1;
  kicker.registry = pw_core_get_registry(core, PW_VERSION_REGISTRY, 0);
  pw_registry_events events{};
  events.version = PW_VERSION_REGISTRY_EVENTS;
  events.global = onGlobal;
  spa_hook listener{};
  pw_registry_add_listener(kicker.registry, &listener, &events, &kicker);
  pw_main_loop_run(loop);
  return 0;
}
