#include "census/linux/core_connection.h"

#include <pipewire/pipewire.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace census {
namespace {

// Bounded, so that a server that never stops talking cannot hold the lock.
constexpr int kMaxDispatches = 256;

}  // namespace

CoreConnection::CoreConnection(Listener& listener) : listener_(listener) {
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

const char* CoreConnection::failure() const {
  return failure_.empty() ? nullptr : failure_.c_str();
}

void CoreConnection::fail(int error) {
  failure_ = std::generic_category().message(error != 0 ? error : ENOMEM);
}

int CoreConnection::loopFd() const { return pw_loop_get_fd(loop_.get()); }

bool CoreConnection::connect() {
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
  wedged_ = false;
  coreListener_ = {};
  pw_core_add_listener(core_, &coreListener_, &kEvents, this);
  return true;
}

void CoreConnection::disconnect() {
  if (core_ != nullptr) {
    spa_hook_remove(&coreListener_);
    pw_core_disconnect(core_);
    core_ = nullptr;
  }
  broken_ = false;
  wedged_ = false;
}

int CoreConnection::sync() {
  const int seq = pw_core_sync(core_, PW_ID_CORE, 0);
  if (seq <= 0) {
    broken_ = true;
    return 0;
  }
  return seq;
}

void CoreConnection::dispatch() {
  pw_loop_enter(loop_.get());
  for (int i = 0; i < kMaxDispatches && !broken_; ++i) {
    const int result = pw_loop_iterate(loop_.get(), 0);
    if (result < 0 && result != -EINTR) broken_ = true;
    if (result <= 0) break;
  }
  pw_loop_leave(loop_.get());
}

void CoreConnection::onDone(void* data, std::uint32_t id, int seq) {
  static_cast<CoreConnection*>(data)->listener_.onDone(id, seq);
}

void CoreConnection::onError(void* data, std::uint32_t id, int /*seq*/, int res,
                             const char* /*message*/) {
  // An error on the core itself ends the connection: the socket closed
  // (-EPIPE), the server spoke garbage (-EPROTO), or anything else it
  // cannot go on from. Errors on single objects (one that vanished while
  // we bound it) need nothing.
  if (id == PW_ID_CORE && res != -ENOENT) {
    static_cast<CoreConnection*>(data)->broken_ = true;
  }
}

}  // namespace census
