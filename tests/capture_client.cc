// A PipeWire capture stream whose application id is whatever bytes it is
// given, unchecked: the tool the tests use to play a hostile client, since
// PipeWire's own tools refuse ill-formed UTF-8 in properties.
//   capture_client [--client KEY=VALUE]... [--stream KEY=VALUE]...
//                  [--later KEY=VALUE]... [--connections N] [--idle N]
//                  [--repeat N] [--duty ON_MS:OFF_MS] [--flood PER_MS]
//                  [--fake-rate HZ] [--sockets N] [--handoff close|keep|exit]
//                  [--own-device yes] [--on-signal pause|close] APP_ID_BYTES
// --client sets a property of the client (as it introduces itself to the
// server), --stream one of each stream, --later one of each stream once it
// is streaming (linked and running); --connections opens N connections,
// each with a stream of its own, from this one process, and --idle N more
// with no stream at all; --repeat makes the
// application id N copies of APP_ID_BYTES (past the command line's limits);
// --duty records ON_MS, pauses OFF_MS, and again, as a recorder timing its
// moves around the reports would; --flood updates each stream's properties
// PER_MS times a millisecond; --fake-rate publishes a Format param of
// that rate once streaming, as a recorder posing as a level meter would;
// --sockets holds N more socket descriptors
// (connected pairs), as a process that would slow a reader of its
// descriptors; --handoff connects to the server, forks a child that records
// over that connection, and execs sleep, having closed its copy of the
// connection or kept it, or exits 3 s later, having closed it (the child
// in a session of its own); --own-device exports a device of its own and
// names it as each stream's device.id, as a session manager's device node
// would; --on-signal pauses each stream (pw_stream_set_active) or destroys
// it on SIGUSR1, keeping the connection.
#include <pipewire/pipewire.h>
#include <pthread.h>
#include <spa/monitor/device.h>
#include <spa/monitor/utils.h>
#include <spa/param/audio/format-utils.h>
#include <spa/utils/hook.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

using Props = std::vector<std::pair<std::string, std::string>>;

struct Capture {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
  spa_hook listener{};
  const Props* later = nullptr;
  int fakeRate = 0;  // the rate of the Format it publishes once streaming
};

struct Duty {
  std::vector<Capture>* captures = nullptr;
  spa_source* timer = nullptr;
  pw_loop* loop = nullptr;
  long onMs = 0;
  long offMs = 0;
  bool active = true;
};

struct Flood {
  std::vector<Capture>* captures = nullptr;
  int perMs = 0;
  unsigned long count = 0;
};

void onFlood(void* data, std::uint64_t /*expirations*/) {
  auto* flood = static_cast<Flood*>(data);
  for (int i = 0; i < flood->perMs; ++i) {
    const std::string value = std::to_string(++flood->count);
    const spa_dict_item item = SPA_DICT_ITEM_INIT("test.flood", value.c_str());
    const spa_dict dict = SPA_DICT_INIT(&item, 1);
    for (Capture& capture : *flood->captures) {
      pw_stream_update_properties(capture.stream, &dict);
    }
  }
}

void arm(Duty& duty, long ms) {
  timespec value{ms / 1000, (ms % 1000) * 1000000};
  timespec none{0, 0};
  pw_loop_update_timer(duty.loop, duty.timer, &value, &none, false);
}

void onDuty(void* data, std::uint64_t /*expirations*/) {
  auto* duty = static_cast<Duty*>(data);
  duty->active = !duty->active;
  for (Capture& capture : *duty->captures) {
    pw_stream_set_active(capture.stream, duty->active);
  }
  arm(*duty, duty->active ? duty->onMs : duty->offMs);
}

struct OnSignal {
  std::vector<Capture>* captures = nullptr;
  bool close = false;
};

void onSignal(void* data, int /*signal*/) {
  auto* on = static_cast<OnSignal*>(data);
  for (Capture& capture : *on->captures) {
    if (capture.stream == nullptr) continue;
    if (on->close) {
      pw_stream_destroy(capture.stream);
      capture.stream = nullptr;
    } else {
      pw_stream_set_active(capture.stream, false);
    }
  }
}

bool addProp(Props& props, const char* text) {
  const char* equals = std::strchr(text, '=');
  if (equals == nullptr) return false;
  props.emplace_back(std::string(text, equals), equals + 1);
  return true;
}

pw_properties* toProperties(const Props& props) {
  pw_properties* result = pw_properties_new(nullptr, nullptr);
  for (const auto& [key, value] : props) {
    pw_properties_set(result, key.c_str(), value.c_str());
  }
  return result;
}

void onProcess(void* data) {
  auto* capture = static_cast<Capture*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(capture->stream);
  if (buffer != nullptr) pw_stream_queue_buffer(capture->stream, buffer);
}

void onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state,
                    const char* /*error*/) {
  auto* capture = static_cast<Capture*>(data);
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    pw_main_loop_quit(capture->loop);
  }
  if (state == PW_STREAM_STATE_STREAMING && !capture->later->empty()) {
    std::vector<spa_dict_item> items;
    for (const auto& [key, value] : *capture->later) {
      items.push_back(SPA_DICT_ITEM_INIT(key.c_str(), value.c_str()));
    }
    const spa_dict dict =
        SPA_DICT_INIT(items.data(), static_cast<std::uint32_t>(items.size()));
    pw_stream_update_properties(capture->stream, &dict);
  }
  if (state == PW_STREAM_STATE_STREAMING && capture->fakeRate > 0) {
    // What it received stays the negotiated format; this is only what the
    // node says of itself.
    std::array<std::uint8_t, 1024> buffer{};
    spa_pod_builder builder =
        SPA_POD_BUILDER_INIT(buffer.data(), buffer.size());
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = static_cast<std::uint32_t>(capture->fakeRate);
    info.channels = 1;
    const spa_pod* params[] = {
        spa_format_audio_raw_build(&builder, SPA_PARAM_Format, &info)};
    pw_stream_update_params(capture->stream, params, 1);
    capture->fakeRate = 0;
  }
}

// A device with nothing in it: what a client exports to pass its streams
// off as a device's nodes.
struct EmptyDevice {
  spa_device device{};
  spa_hook_list hooks{};
  spa_dict_item item{"device.name", "capture-client-device"};
  spa_dict props{0, 1, &item};
};

int deviceAddListener(void* object, spa_hook* listener,
                      const spa_device_events* events, void* data) {
  auto* self = static_cast<EmptyDevice*>(object);
  spa_hook_list saved;
  spa_hook_list_isolate(&self->hooks, &saved, listener, events, data);
  spa_device_info info = SPA_DEVICE_INFO_INIT();
  info.change_mask = SPA_DEVICE_CHANGE_MASK_PROPS;
  info.props = &self->props;
  spa_device_emit_info(&self->hooks, &info);
  spa_hook_list_join(&self->hooks, &saved);
  return 0;
}

int deviceSync(void* object, int seq) {
  spa_device_emit_result(&static_cast<EmptyDevice*>(object)->hooks, seq, 0, 0,
                         nullptr);
  return 0;
}

int deviceEnumParams(void* /*object*/, int /*seq*/, std::uint32_t /*id*/,
                     std::uint32_t /*start*/, std::uint32_t /*max*/,
                     const spa_pod* /*filter*/) {
  return -ENOTSUP;
}

int deviceSetParam(void* /*object*/, std::uint32_t /*id*/,
                   std::uint32_t /*flags*/, const spa_pod* /*param*/) {
  return -ENOTSUP;
}

const spa_device_methods kDeviceMethods = {SPA_VERSION_DEVICE_METHODS,
                                           deviceAddListener, deviceSync,
                                           deviceEnumParams, deviceSetParam};

// Waits until the server has handled everything sent on `core` so far.
void roundTrip(pw_main_loop* loop, pw_core* core) {
  struct Wait {
    pw_main_loop* loop;
    int seq;
  } wait{loop, pw_core_sync(core, PW_ID_CORE, 0)};
  pw_core_events events{};
  events.version = PW_VERSION_CORE_EVENTS;
  events.done = [](void* data, std::uint32_t id, int seq) {
    auto* w = static_cast<Wait*>(data);
    if (id == PW_ID_CORE && seq == w->seq) pw_main_loop_quit(w->loop);
  };
  spa_hook listener{};
  pw_core_add_listener(core, &listener, &events, &wait);
  pw_main_loop_run(loop);
  spa_hook_remove(&listener);
}

// A socket connected to the server, where libpipewire would connect.
int connectToServer() {
  const char* remote = std::getenv("PIPEWIRE_REMOTE");       // NOLINT
  const char* dir = std::getenv("PIPEWIRE_RUNTIME_DIR");     // NOLINT
  if (dir == nullptr) dir = std::getenv("XDG_RUNTIME_DIR");  // NOLINT
  std::string path = remote != nullptr ? remote : "pipewire-0";
  if (path.front() != '/' && dir != nullptr)
    path = std::string(dir) + "/" + path;
  const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
  if (fd < 0 ||
      connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    return -1;
  }
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  Props clientProps;
  Props streamProps;
  Props laterProps;
  int connections = 1;
  int repeat = 1;
  int idle = 0;
  long onMs = 0;
  long offMs = 0;
  int floodPerMs = 0;
  int sockets = 0;
  std::string handoff;
  int fakeRate = 0;
  bool ownDevice = false;
  std::string onSignalDo;
  int arg = 1;
  for (; arg + 1 < argc; arg += 2) {
    const std::string option = argv[arg];
    const bool ok =
        (option == "--client" && addProp(clientProps, argv[arg + 1])) ||
        (option == "--stream" && addProp(streamProps, argv[arg + 1])) ||
        (option == "--later" && addProp(laterProps, argv[arg + 1])) ||
        (option == "--connections" &&
         (connections = std::atoi(argv[arg + 1])) > 0) ||
        (option == "--idle" && (idle = std::atoi(argv[arg + 1])) >= 0) ||
        (option == "--repeat" && (repeat = std::atoi(argv[arg + 1])) > 0) ||
        (option == "--duty" &&
         std::sscanf(argv[arg + 1], "%ld:%ld", &onMs, &offMs) == 2 &&
         onMs > 0 && offMs > 0) ||
        (option == "--flood" && (floodPerMs = std::atoi(argv[arg + 1])) > 0) ||
        (option == "--sockets" && (sockets = std::atoi(argv[arg + 1])) > 0) ||
        (option == "--fake-rate" &&
         (fakeRate = std::atoi(argv[arg + 1])) > 0) ||
        (option == "--handoff" && ((handoff = argv[arg + 1]) == "close" ||
                                   handoff == "keep" || handoff == "exit")) ||
        (option == "--own-device" &&
         (ownDevice = std::strcmp(argv[arg + 1], "yes") == 0)) ||
        (option == "--on-signal" &&
         ((onSignalDo = argv[arg + 1]) == "pause" || onSignalDo == "close"));
    if (!ok) break;
  }
  if (arg != argc - 1) {
    (void)std::fputs(
        "usage: capture_client [--client KEY=VALUE]... [--stream KEY=VALUE]..."
        " [--later KEY=VALUE]... [--connections N] [--idle N] [--repeat N]"
        " [--duty ON_MS:OFF_MS] [--flood PER_MS] [--sockets N] [--fake-rate HZ]"
        " [--handoff close|keep|exit] [--own-device yes]"
        " [--on-signal pause|close]"
        " APP_ID_BYTES\n",
        stderr);
    return 2;
  }
  std::string appId;
  for (int i = 0; i < repeat; ++i) appId += argv[arg];
  for (int i = 0; i + 1 < sockets; i += 2) {
    std::array<int, 2> pair{};
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair.data()) != 0) return 1;
  }
  // The server records who connected; the one who records is another.
  int handed = -1;
  if (!handoff.empty()) {
    handed = connectToServer();
    if (handed < 0) return 1;
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child > 0) {
      if (handoff != "keep") (void)close(handed);
      if (handoff == "exit") {
        // Long enough for the server's client to be seen while it lives.
        (void)sleep(3);
        _exit(0);
      }
      execlp("sleep", "sleep", "600", nullptr);
      return 127;
    }
    // A session of its own, so that nothing holds the connector's pid once
    // it has gone, and another process can have it.
    if (handoff == "exit") (void)setsid();
  }
  if (!onSignalDo.empty()) {
    // Blocked before any thread starts, so only the loop's signalfd takes it.
    sigset_t mask;
    sigemptyset(&mask);
    sigaddset(&mask, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &mask, nullptr);
  }
  pw_init(nullptr, nullptr);
  pw_main_loop* loop = pw_main_loop_new(nullptr);
  pw_context* context = pw_context_new(pw_main_loop_get_loop(loop), nullptr, 0);

  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.process = onProcess;

  std::vector<Capture> captures(static_cast<std::size_t>(connections));
  for (Capture& capture : captures) {
    capture.loop = loop;
    capture.later = &laterProps;
    capture.fakeRate = fakeRate;
    pw_core* core =
        handed >= 0 ? pw_context_connect_fd(context, std::exchange(handed, -1),
                                            toProperties(clientProps), 0)
                    : pw_context_connect(context, toProperties(clientProps), 0);
    if (core == nullptr) return 1;
    pw_properties* props = toProperties(streamProps);
    if (ownDevice) {
      auto* device = new EmptyDevice;  // lives as long as the process
      device->device.iface =
          SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Device, SPA_VERSION_DEVICE,
                             &kDeviceMethods, device);
      spa_hook_list_init(&device->hooks);
      auto* proxy = static_cast<pw_proxy*>(pw_core_export(
          core, SPA_TYPE_INTERFACE_Device, &device->props, &device->device, 0));
      if (proxy == nullptr) return 1;
      roundTrip(loop, core);
      pw_properties_setf(props, PW_KEY_DEVICE_ID, "%u",
                         pw_proxy_get_bound_id(proxy));
    }
    pw_properties_set(props, PW_KEY_MEDIA_TYPE, "Audio");
    pw_properties_set(props, PW_KEY_MEDIA_CATEGORY, "Capture");
    pw_properties_set(props, PW_KEY_MEDIA_ROLE, "Communication");
    pw_properties_set(props, PW_KEY_APP_ID, appId.c_str());
    capture.stream = pw_stream_new(core, "capture-client", props);
    pw_stream_add_listener(capture.stream, &capture.listener, &events,
                           &capture);

    std::array<std::uint8_t, 1024> storage{};
    spa_pod_builder builder = SPA_POD_BUILDER_INIT(
        storage.data(), static_cast<std::uint32_t>(storage.size()));
    spa_audio_info_raw info{};
    info.format = SPA_AUDIO_FORMAT_S16;
    info.rate = 8000;
    info.channels = 1;
    const spa_pod* params[] = {
        spa_format_audio_raw_build(&builder, SPA_PARAM_EnumFormat, &info)};
    pw_stream_connect(capture.stream, PW_DIRECTION_INPUT, PW_ID_ANY,
                      static_cast<pw_stream_flags>(PW_STREAM_FLAG_AUTOCONNECT |
                                                   PW_STREAM_FLAG_MAP_BUFFERS),
                      params, 1);
  }
  for (int i = 0; i < idle; ++i) {
    if (pw_context_connect(context, toProperties(clientProps), 0) == nullptr) {
      return 1;
    }
  }
  Duty duty;
  if (onMs > 0) {
    duty.captures = &captures;
    duty.loop = pw_main_loop_get_loop(loop);
    duty.onMs = onMs;
    duty.offMs = offMs;
    duty.timer = pw_loop_add_timer(duty.loop, onDuty, &duty);
    arm(duty, onMs);
  }
  Flood flood{&captures, floodPerMs};
  if (floodPerMs > 0) {
    spa_source* timer =
        pw_loop_add_timer(pw_main_loop_get_loop(loop), onFlood, &flood);
    timespec every{0, 1000000};
    pw_loop_update_timer(pw_main_loop_get_loop(loop), timer, &every, &every,
                         false);
  }
  OnSignal on{&captures, onSignalDo == "close"};
  if (!onSignalDo.empty()) {
    pw_loop_add_signal(pw_main_loop_get_loop(loop), SIGUSR1, onSignal, &on);
  }
  pw_main_loop_run(loop);
  for (Capture& capture : captures) {
    if (capture.stream != nullptr) pw_stream_destroy(capture.stream);
  }
  pw_context_destroy(context);
  pw_main_loop_destroy(loop);
  pw_deinit();
  return 0;
}
