// A PipeWire capture stream whose application id is whatever bytes it is
// given, unchecked: the tool the tests use to play a hostile client, since
// PipeWire's own tools refuse ill-formed UTF-8 in properties.
//   capture_client APP_ID_BYTES
#include <pipewire/pipewire.h>
#include <spa/param/audio/format-utils.h>

#include <array>
#include <cstdint>
#include <cstdio>

namespace {

struct Capture {
  pw_main_loop* loop = nullptr;
  pw_stream* stream = nullptr;
};

void onProcess(void* data) {
  auto* capture = static_cast<Capture*>(data);
  pw_buffer* buffer = pw_stream_dequeue_buffer(capture->stream);
  if (buffer != nullptr) pw_stream_queue_buffer(capture->stream, buffer);
}

void onStateChanged(void* data, pw_stream_state /*old*/, pw_stream_state state,
                    const char* /*error*/) {
  if (state == PW_STREAM_STATE_ERROR || state == PW_STREAM_STATE_UNCONNECTED) {
    pw_main_loop_quit(static_cast<Capture*>(data)->loop);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fputs("usage: capture_client APP_ID_BYTES\n", stderr);
    return 2;
  }
  pw_init(&argc, &argv);
  Capture capture;
  capture.loop = pw_main_loop_new(nullptr);

  pw_stream_events events{};
  events.version = PW_VERSION_STREAM_EVENTS;
  events.state_changed = onStateChanged;
  events.process = onProcess;

  pw_properties* props =
      pw_properties_new(PW_KEY_MEDIA_TYPE, "Audio", PW_KEY_MEDIA_CATEGORY,
                        "Capture", PW_KEY_MEDIA_ROLE, "Communication", nullptr);
  pw_properties_set(props, PW_KEY_APP_ID, argv[1]);
  capture.stream =
      pw_stream_new_simple(pw_main_loop_get_loop(capture.loop),
                           "capture-client", props, &events, &capture);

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
  pw_main_loop_run(capture.loop);
  pw_stream_destroy(capture.stream);
  pw_main_loop_destroy(capture.loop);
  pw_deinit();
  return 0;
}
