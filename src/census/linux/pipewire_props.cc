/*
 * Turns PipeWire's text properties and format pods into typed values for the graph's client and
 * node records. The property readers all go through dictValue, so a null dictionary and a missing
 * key both read as empty text. Nothing is kept between calls.
 */
#include "census/linux/pipewire_props.h"

#include <pipewire/keys.h>
#include <spa/param/format.h>
#include <spa/pod/iter.h>

namespace census {
namespace {

// Set by PipeWire's access module, with pipewire.access, for sandboxed
// apps; a client can add it itself where the module did not.
constexpr const char* kPortalAppIdKey = "pipewire.access.portal.app_id";

}  // namespace

// The result is a copy, so it outlives the dictionary. A key set to empty text looks the same as a
// missing one.
std::string dictValue(const spa_dict* dict, const char* key) {
  const char* value = dict != nullptr ? spa_dict_lookup(dict, key) : nullptr;
  return value != nullptr ? value : "";
}

std::optional<std::uint32_t> dictId(const spa_dict* dict, const char* key) {
  return parseDecimal<std::uint32_t>(dictValue(dict, key));
}

std::optional<std::uint64_t> dictSerial(const spa_dict* dict) {
  return parseDecimal<std::uint64_t>(dictValue(dict, PW_KEY_OBJECT_SERIAL));
}

// The identity, once worked out, stays: a connection's peer never changes.
void applyClientProps(GraphClient& client, const spa_dict* props) {
  // Each field is overwritten, so a key absent from this dictionary clears what an earlier call
  // stored.
  client.secPid = dictValue(props, PW_KEY_SEC_PID);
  client.processId = dictValue(props, PW_KEY_APP_PROCESS_ID);
  client.access = dictValue(props, PW_KEY_ACCESS);
  client.portalAppId = dictValue(props, kPortalAppIdKey);
  client.appId = dictValue(props, PW_KEY_APP_ID);
}

void applyNodeProps(GraphNode& node, const spa_dict* props) {
  node.clientId = dictId(props, PW_KEY_CLIENT_ID);
  node.deviceId = dictId(props, PW_KEY_DEVICE_ID);
  node.mediaClass = dictValue(props, PW_KEY_MEDIA_CLASS);
  node.appId = dictValue(props, PW_KEY_APP_ID);
  // The temporary string lives until parseBool returns, so its pointer must not be kept.
  node.linger = parseBool(dictValue(props, PW_KEY_OBJECT_LINGER).c_str());
  node.linkGroup = dictValue(props, PW_KEY_NODE_LINK_GROUP);
}

bool flowDiffers(const GraphNode& a, const GraphNode& b) {
  // A change of deviceId or appId alone does not count, though applyNodeProps fills both.
  return a.state != b.state || a.clientId != b.clientId ||
         a.mediaClass != b.mediaClass || a.linger != b.linger ||
         a.linkGroup != b.linkGroup || a.formatRate != b.formatRate ||
         a.formatPending != b.formatPending || a.inputPorts != b.inputPorts ||
         a.outputPorts != b.outputPorts;
}

std::optional<std::uint32_t> formatRate(const spa_pod* format) {
  if (format == nullptr) return std::nullopt;
  const spa_pod_prop* prop =
      spa_pod_find_prop(format, nullptr, SPA_FORMAT_AUDIO_rate);
  if (prop == nullptr) return std::nullopt;
  std::uint32_t values = 0;
  std::uint32_t choice = 0;
  const spa_pod* value = spa_pod_get_values(&prop->value, &values, &choice);
  std::int32_t rate = 0;
  // A plain 48000 gives one value and SPA_CHOICE_None, so it passes; an enum of a default and two
  // alternatives gives three and is unknown. The sign check keeps a negative rate from wrapping to
  // a huge one in the cast.
  if (values != 1 || choice != SPA_CHOICE_None ||
      spa_pod_get_int(value, &rate) != 0 || rate <= 0) {
    return std::nullopt;
  }
  return static_cast<std::uint32_t>(rate);
}

}  // namespace census
