#pragma once

#include <pipewire/client.h>
#include <pipewire/core.h>

#include <cstdint>

namespace census {

// Whether another client has cut what our own client may see: any object we
// may not read is one hidden from us. The answer to a question comes before
// the answer to the next sync.
class PermissionWatch {
 public:
  PermissionWatch() = default;
  PermissionWatch(const PermissionWatch&) = delete;
  PermissionWatch& operator=(const PermissionWatch&) = delete;
  PermissionWatch(PermissionWatch&&) = delete;
  PermissionWatch& operator=(PermissionWatch&&) = delete;
  ~PermissionWatch() { detach(); }

  // Watches our own client on a new connection: nothing restricted yet.
  void attach(pw_core* core);
  // Before the connection goes: our client goes with it.
  void detach();

  // Asks the server what we may see. Unless `always`, not while a question
  // is on its way: churn must not become a flood of them.
  void ask(bool always = true);

  [[nodiscard]] bool restricted() const { return restricted_; }

 private:
  static void onPermissions(void* data, std::uint32_t index,
                            std::uint32_t count,
                            const pw_permission* permissions);

  static constexpr pw_client_events kEvents = {
      .version = PW_VERSION_CLIENT_EVENTS, .permissions = onPermissions};

  pw_client* ownClient_ = nullptr;  // the core's own, gone with it
  spa_hook listener_{};
  bool asked_ = false;
  bool restricted_ = false;
};

}  // namespace census
