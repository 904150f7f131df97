// A hostile client of the audio server: opens and closes connections as
// fast as it can, each a client object that appears and vanishes, for
// SECONDS seconds.
//   churn_client SECONDS
#include <pipewire/pipewire.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fputs("usage: churn_client SECONDS\n", stderr);
    return 2;
  }
  const auto end = std::chrono::steady_clock::now() +
                   std::chrono::seconds(std::atoi(argv[1]));
  pw_init(nullptr, nullptr);
  pw_loop* loop = pw_loop_new(nullptr);
  pw_context* context = pw_context_new(loop, nullptr, 0);
  long connections = 0;
  while (std::chrono::steady_clock::now() < end) {
    pw_core* core = pw_context_connect(context, nullptr, 0);
    if (core == nullptr) return 1;
    // Let the hello reach the server, so that the client object exists.
    pw_loop_enter(loop);
    pw_loop_iterate(loop, 0);
    pw_loop_leave(loop);
    pw_core_disconnect(core);
    ++connections;
  }
  std::printf("%ld\n", connections);
  pw_context_destroy(context);
  pw_loop_destroy(loop);
  pw_deinit();
  return 0;
}
