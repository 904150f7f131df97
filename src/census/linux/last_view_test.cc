#include "census/linux/last_view.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "census/linux/graph_test_support.h"

namespace census {
namespace {

// Start times written down by a test; a pid not listed is gone.
class Starts final : public ProcessFacts {
 public:
  std::map<std::int32_t, std::uint64_t> starts;

  std::optional<std::int32_t> pulseServer(
      const std::vector<std::int32_t>& /*candidates*/) override {
    return std::nullopt;
  }
  std::vector<int> connectionsMade(const std::vector<std::int32_t>& clients,
                                   std::int32_t /*server*/) override {
    return std::vector<int>(clients.size(), 0);
  }
  std::vector<bool> holdsConnections(
      const std::vector<std::pair<std::int32_t, int>>& needs,
      std::int32_t /*server*/) override {
    return std::vector<bool>(needs.size(), false);
  }
  std::optional<std::int32_t> pipewireServer() override { return 1; }
  std::optional<std::uint64_t> startTime(std::int32_t pid) override {
    const auto found = starts.find(pid);
    if (found == starts.end()) return std::nullopt;
    return found->second;
  }
  std::vector<std::int32_t> nestedPids(std::int32_t /*innerPid*/) override {
    return {};
  }
};

TEST(LastView, ACutViewShowsWhatTheLastWholeOneListedWhileItLives) {
  using namespace std::chrono_literals;
  const LastView::Clock::time_point t0{};
  const std::vector<GraphProcess> whole = {
      {5, 500, "org.example.Recorder", true},
      {7, 700, "", false},
      {9, 900, "", false}};
  Starts facts;
  facts.starts = {{500, 1}, {700, 1}, {900, 1}};
  LastView view;
  view.keep(whole);
  // The recorder hidden, the player still seen under a new id, a third
  // process seen with nothing of its own.
  EXPECT_FALSE(view.cutting());
  const std::vector<GraphProcess> partial = {{40, 700, "", false},
                                             {41, 900, "", false}};
  EXPECT_EQ(
      view.merge(partial, facts, t0),
      (std::vector<GraphProcess>{{40, 700, "", false},
                                 {41, 900, "", false},
                                 {42, 500, "org.example.Recorder", true}}));
  // Seen with its recording node hidden: the kept verdict and id hold.
  EXPECT_EQ(view.merge({{40, 500, "", false}}, facts, t0 + 2s),
            (std::vector<GraphProcess>{{40, 500, "org.example.Recorder", true},
                                       {41, 700, "", false},
                                       {42, 900, "", false}}));
  // Gone, or its pid another process's: no longer kept.
  facts.starts.erase(700);
  facts.starts[900] = 2;
  EXPECT_EQ(
      view.merge({}, facts, t0 + 4s),
      (std::vector<GraphProcess>{{1, 500, "org.example.Recorder", true}}));
  // Past the bound: the cut view alone.
  EXPECT_EQ(view.merge({}, facts, t0 + LastView::kHold + 1s),
            std::vector<GraphProcess>{});
  EXPECT_TRUE(view.cutting());
  // A whole view again starts a new bound.
  view.keep(whole);
  EXPECT_FALSE(view.cutting());
  facts.starts = {{500, 1}, {700, 1}, {900, 1}};
  EXPECT_EQ(view.merge({}, facts, t0 + 60s).size(), 3U);
  view.clear();
  EXPECT_EQ(view.merge({}, facts, t0 + 60s), std::vector<GraphProcess>{});
}

}  // namespace
}  // namespace census
