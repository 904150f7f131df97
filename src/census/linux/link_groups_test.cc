/*
 * Checks the link group rules through their effect on the whole graph: each test builds nodes and
 * links and asks which nodes a source's data reaches. The passages inside a group are not
 * inspected directly, so a wrong pair shows up as a node that is fed or dry against expectation.
 */
#include "census/linux/link_groups.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "census/linux/graph_test_support.h"

namespace census {
namespace {

constexpr std::uint32_t kMicrophone = 20;
constexpr std::uint32_t kSpeaker = 21;
constexpr std::uint32_t kSessionManager = 9;

// The port counts default to zero, and a member without ports of a kind cannot stand on that side
// of a passage under the port rule.
struct Member {
  std::uint32_t id;
  const char* mediaClass;
  std::uint32_t inputPorts = 0;
  std::uint32_t outputPorts = 0;
  NodeState state = NodeState::kRunning;
};

// The groups' shapes as the echo canceller, loopbacks and filter chains make
// them, each with the links around it that a desktop has: which nodes the
// microphone's data reaches.
TEST(LinkGroups, DataGoesOnlyWhereItFlows) {
  struct Case {
    const char* name;
    std::vector<Member> group;  // all of client 5, group "g"
    std::vector<GraphLink> links;
    std::vector<std::uint32_t> fed;  // among the group and 40-49
    std::vector<std::uint32_t> dry;  // must not be fed
  };
  // Both lists matter. In the echo canceller, 40 must be reached through 30 and 31, while 33 and
  // the speaker must stay dry, which would fail if the capture side also fed the playback side.
  const std::vector<Case> cases = {
      {"echo canceller: the call gets the clean microphone, the speakers "
       "only the far end",
       {{30, "Stream/Input/Audio", 2, 0},
        {31, "Audio/Source", 0, 2},
        {32, "Audio/Sink", 2, 2},
        {33, "Stream/Output/Audio", 0, 2}},
       {{kMicrophone, 30}, {31, 40}, {41, 32}, {33, kSpeaker}, {kSpeaker, 42}},
       {30, 31, 40},
       {32, 33, kSpeaker, 42}},
      {"soundboard: a player into a loopback's sink, out as a virtual mic "
       "that the session manager links to a recorder",
       {{30, "Audio/Sink", 2, 2}, {31, "Audio/Source", 0, 2}},
       {{41, 30}, {31, 40, kSessionManager}},
       {40},
       {30}},
      {"mic loopback into the speakers",
       {{30, "Stream/Input/Audio", 2, 0}, {31, "Stream/Output/Audio", 0, 2}},
       {{kMicrophone, 30}, {31, kSpeaker}, {kSpeaker, 42}},
       {30, 31, kSpeaker, 42},
       {}},
      {"a loopback whose capture side the microphone does not feed",
       {{30, "Stream/Input/Audio", 2, 0}, {31, "Stream/Output/Audio", 0, 2}},
       {{41, 30}, {31, kSpeaker}},
       {},
       {30, 31, kSpeaker}},
      {"noise filter: the microphone through a filter chain to a source",
       {{30, "Stream/Input/Audio", 2, 0}, {31, "Audio/Source", 0, 2}},
       {{kMicrophone, 30}, {31, 40}},
       {30, 31, 40},
       {}},
      {"a playback side that says it takes data: still fed from a capture "
       "side that does, by their ports",
       {{30, "Stream/Input/Audio", 2, 0}, {31, "Audio/Sink", 2, 2}},
       {{kMicrophone, 30}, {31, 40}},
       {30, 31, 40},
       {}},
      {"three members: every one that takes data feeds every one that gives",
       {{30, "Stream/Input/Audio", 1, 0},
        {31, "Stream/Output/Audio", 0, 1},
        {32, "Audio/Source", 0, 1}},
       {{kMicrophone, 30}, {31, 40}, {32, 41}},
       {30, 31, 32, 40, 41},
       {}},
      {"a member that is not running passes nothing on",
       {{30, "Stream/Input/Audio", 2, 0},
        {31, "Stream/Output/Audio", 0, 2, NodeState::kOther}},
       {{kMicrophone, 30}, {31, kSpeaker}},
       {30},
       {31, kSpeaker}},
  };
  for (const Case& c : cases) {
    Graph graph;
    // Set for every case, though only the soundboard has a link made by this client. There 40 is
    // fed because 31 is itself a source, not because of the player at 41.
    graph.clients[kSessionManager].sessionManager = true;
    graph.nodes[kMicrophone] = node(std::nullopt, "Audio/Source");
    graph.nodes[kSpeaker] = node(std::nullopt, "Audio/Sink");
    // Nodes 40 to 42 stand outside the group as recorders, and 41 is then replaced by a player of
    // another client, so that it can give data without being a source.
    for (std::uint32_t id = 40; id < 43; ++id) {
      graph.nodes[id] = node(7, "Stream/Input/Audio");
    }
    graph.nodes[41] = node(8, "Stream/Output/Audio");
    for (const Member& m : c.group) {
      GraphNode n = node(5, m.mediaClass, m.state);
      // The shared group name and owner are what tie the members together, as no link in the cases
      // joins them.
      n.linkGroup = "g";
      n.inputPorts = m.inputPorts;
      n.outputPorts = m.outputPorts;
      graph.nodes[m.id] = n;
    }
    std::uint32_t linkId = 60;
    // Link ids begin at 60, and the order of the links carries no meaning for the expected result.
    for (const GraphLink& link : c.links) graph.links[linkId++] = link;
    const auto fed = nodesFedBySource(graph);
    for (const std::uint32_t id : c.fed) {
      EXPECT_TRUE(fed.contains(id)) << c.name << ": " << id << " not fed";
    }
    // A node in neither list is left unchecked, such as 31 in the soundboard case.
    for (const std::uint32_t id : c.dry) {
      EXPECT_FALSE(fed.contains(id)) << c.name << ": " << id << " fed";
    }
  }
}

// Both nodes have input and output ports and neither class is one that takes data, so the pair
// goes through the port rule and yields a passage in each direction.
TEST(LinkGroups, ASourceIsNeverFedByItself) {
  Graph graph;
  GraphNode filter = node(std::nullopt, "Audio/Source", NodeState::kRunning);
  filter.linkGroup = "g";
  filter.inputPorts = 2;
  filter.outputPorts = 2;
  graph.nodes[30] = filter;
  GraphNode mate = filter;
  mate.mediaClass = "Audio/Source/Virtual";
  graph.nodes[31] = mate;
  const auto fed = nodesFedBySource(graph);
  // Each source feeds the other through the group, never itself.
  EXPECT_TRUE(fed.contains(30));
  // Follows from the passage 30 to 31, as the line above follows from 31 to 30.
  EXPECT_TRUE(fed.contains(31));
  graph.nodes.erase(31);
  // Alone in its group, the node still has both kinds of port, so only the rule against pairing a
  // member with itself keeps it dry.
  EXPECT_FALSE(nodesFedBySource(graph).contains(30));
}

}  // namespace
}  // namespace census
