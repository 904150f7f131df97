/*
 * Asks the server for our own client's permissions and notes whether any object came back
 * unreadable. The answer arrives later, in onPermissions, through the listener that attach
 * registers, so ask does nothing before attach or after detach.
 */
#include "census/linux/permission_watch.h"

#include <pipewire/permission.h>

#include <cstdint>

namespace census {

void PermissionWatch::attach(pw_core* core) {
  restricted_ = false;
  asked_ = false;
  ownClient_ = pw_core_get_client(core);
  if (ownClient_ != nullptr) {
    listener_ = {};
    pw_client_add_listener(ownClient_, &listener_, &kEvents, this);
  }
}

void PermissionWatch::detach() {
  if (ownClient_ == nullptr) return;
  spa_hook_remove(&listener_);
  ownClient_ = nullptr;
}

void PermissionWatch::ask(bool always) {
  if (ownClient_ == nullptr || (!always && asked_)) return;
  pw_client_get_permissions(ownClient_, 0, UINT32_MAX);
  asked_ = true;
}

void PermissionWatch::onPermissions(void* data, std::uint32_t /*index*/,
                                    std::uint32_t count,
                                    const pw_permission* permissions) {
  auto* self = static_cast<PermissionWatch*>(data);
  self->asked_ = false;
  for (std::uint32_t i = 0; i < count; ++i) {
    if ((permissions[i].permissions & PW_PERM_R) == 0) {
      // Never lowered here: a later answer with everything readable leaves it set until attach
      // starts a new connection.
      self->restricted_ = true;
    }
  }
}

}  // namespace census
