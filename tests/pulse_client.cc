// A PulseAudio recording client whose claims are whatever it is told: the
// tool the tests use to play a client of the PulseAudio server that lies
// about its pid, or a level meter.
//   pulse_client [--claim-pid TEXT | --claim-child]
//                [--peak | --peak-rate HZ | --rate HZ]
//                [--cycle ON_MS:OFF_MS] [--on-signal cork|close]
// Records from the default source until killed; --peak asks for peak levels
// as a real level meter does (25 a second), --peak-rate at any rate, and
// --rate records the sound itself at that rate (8000 unless given);
// --claim-child claims the pid of a child that, once connected, it hands a
// copy of its connection to, and that child execs sleep. --cycle keeps the
// stream open ON_MS, closes it for OFF_MS, and opens a new one, on the same
// connection; --on-signal corks or closes the stream on SIGUSR1, keeping
// the connection.
#include <dirent.h>
#include <pulse/pulseaudio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Options {
  const char* claimedPid = nullptr;
  bool peak = false;
  unsigned peakRate = 25;
  unsigned rate = 8000;  // of a plain recording
  int child = -1;        // our end of the line to the child that gets our copy
  long onMs = 0;
  long offMs = 0;
  std::string onSignal;
};

struct Client {
  Options options;
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  pa_time_event* cycle = nullptr;
};

void onRead(pa_stream* stream, size_t /*bytes*/, void* /*data*/) {
  const void* samples = nullptr;
  size_t length = 0;
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &samples, &length) < 0) return;
    if (length == 0) return;
    pa_stream_drop(stream);
  }
}

// A message of one byte, `iov`, with room for descriptors in `control`.
msghdr envelope(iovec& iov, std::vector<char>& control) {
  msghdr message{};
  message.msg_iov = &iov;
  message.msg_iovlen = 1;
  message.msg_control = control.data();
  message.msg_controllen = control.size();
  return message;
}

// Sends the child a copy of each socket we hold but the line to it.
void handSockets(int line) {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (const dirent* entry = readdir(dir)) {  // NOLINT(concurrency-mt-unsafe)
    const int fd = std::atoi(entry->d_name);
    struct stat info {};
    if (entry->d_name[0] != '.' && fd != line && fd != dirfd(dir) &&
        fstat(fd, &info) == 0 && S_ISSOCK(info.st_mode)) {
      fds.push_back(fd);
    }
  }
  closedir(dir);
  std::vector<char> control(CMSG_SPACE(sizeof(int) * fds.size()));
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr message = envelope(iov, control);
  cmsghdr* header = CMSG_FIRSTHDR(&message);
  header->cmsg_level = SOL_SOCKET;
  header->cmsg_type = SCM_RIGHTS;
  header->cmsg_len = CMSG_LEN(sizeof(int) * fds.size());
  std::memcpy(CMSG_DATA(header), fds.data(), sizeof(int) * fds.size());
  (void)sendmsg(line, &message, 0);
  (void)close(line);
}

// The child: waits for the copies, then becomes sleep, holding them.
[[noreturn]] void becomeSleeper(int line) {
  std::vector<char> control(CMSG_SPACE(sizeof(int) * 64));
  char byte = 0;
  iovec iov{&byte, 1};
  msghdr message = envelope(iov, control);
  (void)recvmsg(line, &message, 0);
  (void)close(line);
  execlp("sleep", "sleep", "600", nullptr);
  _exit(127);
}

void openStream(Client* client) {
  pa_sample_spec spec{};
  spec.format = PA_SAMPLE_S16LE;
  spec.rate = client->options.rate;
  spec.channels = 1;
  if (client->options.peak) {
    spec.format = PA_SAMPLE_FLOAT32LE;
    spec.rate = client->options.peakRate;
  }
  client->stream = pa_stream_new(
      client->context, client->options.peak ? "pulse-meter" : "pulse-client",
      &spec, nullptr);
  pa_stream_set_read_callback(client->stream, onRead, client);
  const auto flags =
      client->options.peak ? PA_STREAM_PEAK_DETECT : PA_STREAM_NOFLAGS;
  pa_stream_connect_record(client->stream, nullptr, nullptr, flags);
}

void closeStream(Client* client) {
  if (client->stream == nullptr) return;
  pa_stream_disconnect(client->stream);
  pa_stream_unref(client->stream);
  client->stream = nullptr;
}

timeval after(long ms) {
  timeval when{};
  pa_gettimeofday(&when);
  return *pa_timeval_add(&when, static_cast<pa_usec_t>(ms) * PA_USEC_PER_MSEC);
}

void onCycle(pa_mainloop_api* api, pa_time_event* event, const timeval* /*now*/,
             void* data) {
  auto* client = static_cast<Client*>(data);
  long next = 0;
  if (client->stream != nullptr) {
    closeStream(client);
    next = client->options.offMs;
  } else {
    openStream(client);
    next = client->options.onMs;
  }
  const timeval when = after(next);
  api->time_restart(event, &when);
}

void onSignal(pa_mainloop_api* /*api*/, pa_signal_event* /*event*/,
              int /*signal*/, void* data) {
  auto* client = static_cast<Client*>(data);
  if (client->stream == nullptr) return;
  if (client->options.onSignal == "cork") {
    pa_operation* op = pa_stream_cork(client->stream, 1, nullptr, nullptr);
    if (op != nullptr) pa_operation_unref(op);
  } else {
    closeStream(client);
  }
}

void onContextState(pa_context* context, void* data) {
  auto* client = static_cast<Client*>(data);
  switch (pa_context_get_state(context)) {
    case PA_CONTEXT_READY: {
      if (client->options.child >= 0) {
        handSockets(client->options.child);
        client->options.child = -1;
      }
      openStream(client);
      if (client->options.onMs > 0) {
        pa_mainloop_api* api = pa_mainloop_get_api(client->loop);
        const timeval when = after(client->options.onMs);
        client->cycle = api->time_new(api, &when, onCycle, client);
      }
      break;
    }
    case PA_CONTEXT_FAILED:
    case PA_CONTEXT_TERMINATED:
      pa_mainloop_quit(client->loop, 1);
      break;
    default:
      break;
  }
}

}  // namespace

int main(int argc, char** argv) {
  Client client;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--peak") == 0) {
      client.options.peak = true;
    } else if (std::strcmp(argv[i], "--peak-rate") == 0 && i + 1 < argc) {
      client.options.peak = true;
      client.options.peakRate =
          static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--rate") == 0 && i + 1 < argc) {
      client.options.rate =
          static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (std::strcmp(argv[i], "--claim-pid") == 0 && i + 1 < argc) {
      client.options.claimedPid = argv[++i];
    } else if (std::strcmp(argv[i], "--claim-child") == 0) {
      client.options.child = 0;
    } else if (std::strcmp(argv[i], "--cycle") == 0 && i + 1 < argc &&
               std::sscanf(argv[++i], "%ld:%ld", &client.options.onMs,
                           &client.options.offMs) == 2 &&
               client.options.onMs > 0 && client.options.offMs > 0) {
    } else if (std::strcmp(argv[i], "--on-signal") == 0 && i + 1 < argc &&
               (std::strcmp(argv[i + 1], "cork") == 0 ||
                std::strcmp(argv[i + 1], "close") == 0)) {
      client.options.onSignal = argv[++i];
    } else {
      (void)std::fputs(
          "usage: pulse_client [--claim-pid TEXT | --claim-child]"
          " [--peak | --peak-rate HZ | --rate HZ] [--cycle ON_MS:OFF_MS]"
          " [--on-signal cork|close]\n",
          stderr);
      return 2;
    }
  }
  std::string childPid;
  if (client.options.child == 0) {
    int line[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, line) != 0) {
      return 1;
    }
    const pid_t child = fork();
    if (child < 0) return 1;
    if (child == 0) {
      (void)close(line[0]);
      becomeSleeper(line[1]);
    }
    (void)close(line[1]);
    client.options.child = line[0];
    childPid = std::to_string(child);
    client.options.claimedPid = childPid.c_str();
  }
  client.loop = pa_mainloop_new();
  pa_proplist* props = pa_proplist_new();
  pa_proplist_sets(props, PA_PROP_APPLICATION_NAME, "pulse-client");
  // libpulse fills in the real pid only where the client set none.
  if (client.options.claimedPid != nullptr) {
    pa_proplist_sets(props, PA_PROP_APPLICATION_PROCESS_ID,
                     client.options.claimedPid);
  }
  pa_context* context = pa_context_new_with_proplist(
      pa_mainloop_get_api(client.loop), "pulse-client", props);
  pa_proplist_free(props);
  client.context = context;
  pa_context_set_state_callback(context, onContextState, &client);
  if (!client.options.onSignal.empty()) {
    pa_signal_init(pa_mainloop_get_api(client.loop));
    pa_signal_new(SIGUSR1, onSignal, &client);
  }
  pa_context_connect(context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr);
  int status = 0;
  pa_mainloop_run(client.loop, &status);
  pa_context_unref(context);
  pa_mainloop_free(client.loop);
  return status;
}
