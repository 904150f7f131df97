#pragma once

#include <spa/pod/pod.h>
#include <spa/utils/dict.h>

#include <cstdint>
#include <optional>
#include <string>

#include "census/linux/pipewire_graph.h"

namespace census {

// What the server's property dictionaries and format params say, read into
// the graph's plain records.

// A property's value; empty when it is not set.
std::string dictValue(const spa_dict* dict, const char* key);

// A property that holds an object id.
std::optional<std::uint32_t> dictId(const spa_dict* dict, const char* key);

// object.serial, which the server sets on each global it makes.
std::optional<std::uint64_t> dictSerial(const spa_dict* dict);

// A client's properties that tell who it is.
void applyClientProps(GraphClient& client, const spa_dict* props);

// A node's properties that tell where its data may flow.
void applyNodeProps(GraphNode& node, const spa_dict* props);

// Whether two readings of a node differ in what decides where data flows.
bool flowDiffers(const GraphNode& a, const GraphNode& b);

// The sample rate of a negotiated format, a plain value or a choice of
// one; unknown for anything else (no format, a choice of rates).
std::optional<std::uint32_t> formatRate(const spa_pod* format);

}  // namespace census
