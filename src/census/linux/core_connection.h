#pragma once

#include <pipewire/context.h>
#include <pipewire/core.h>
#include <pipewire/loop.h>

#include <cstdint>
#include <memory>
#include <string>

namespace census {

// The loop, the context and the one socket to the PipeWire server: made,
// lost and made again. Not thread-safe: its owner serializes every call.
class CoreConnection {
 public:
  // Told of the server's answers to syncs, on whichever thread dispatches.
  class Listener {
   public:
    Listener() = default;
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;
    Listener(Listener&&) = delete;
    Listener& operator=(Listener&&) = delete;
    virtual void onDone(std::uint32_t id, int seq) = 0;

   protected:
    ~Listener() = default;
  };

  explicit CoreConnection(Listener& listener);
  CoreConnection(const CoreConnection&) = delete;
  CoreConnection& operator=(const CoreConnection&) = delete;
  CoreConnection(CoreConnection&&) = delete;
  CoreConnection& operator=(CoreConnection&&) = delete;
  ~CoreConnection() { disconnect(); }

  // Why the connection can never be made; null while it can.
  [[nodiscard]] const char* failure() const;
  // From now on the connection can never be made, for `error`.
  void fail(int error);

  // The descriptor that is readable when the loop has work.
  [[nodiscard]] int loopFd() const;

  // A new connection; false when there is no server to reach, or (with a
  // failure) no descriptors or memory to reach one.
  bool connect();
  // The connection and its core listener go; proxies of it must be gone.
  void disconnect();
  [[nodiscard]] pw_core* core() const { return core_; }

  // The connection can no longer be trusted: the next report drops it.
  [[nodiscard]] bool broken() const { return broken_; }
  // The server stayed silent for too long: broken, though nobody cut it.
  void markWedged() { broken_ = wedged_ = true; }
  [[nodiscard]] bool wedged() const { return wedged_; }

  // Queues a sync, which the next dispatch sends. Its sequence number, or 0
  // (and broken) when the connection is broken.
  int sync();

  // Sends what is queued and takes what has arrived, without waiting.
  void dispatch();

 private:
  template <auto Destroy>
  struct Destroyer {
    template <typename T>
    void operator()(T* handle) const {
      Destroy(handle);
    }
  };

  static void onDone(void* data, std::uint32_t id, int seq);
  static void onError(void* data, std::uint32_t id, int seq, int res,
                      const char* message);

  static constexpr pw_core_events kEvents = {
      .version = PW_VERSION_CORE_EVENTS, .done = onDone, .error = onError};

  Listener& listener_;
  std::unique_ptr<pw_loop, Destroyer<pw_loop_destroy>> loop_;
  std::unique_ptr<pw_context, Destroyer<pw_context_destroy>> context_;
  std::string failure_;
  pw_core* core_ = nullptr;
  spa_hook coreListener_{};
  bool broken_ = false;
  bool wedged_ = false;
};

}  // namespace census
