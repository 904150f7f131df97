#include "census/linux/report_rounds.h"

#include <pipewire/core.h>

#include <algorithm>

namespace census {
namespace {

constexpr int kTimeoutsBeforeReconnect = 3;

}  // namespace

void ReportRounds::reset() {
  syncs_.clear();
  presentSeq_ = 0;
  lastDone_ = 0;
  timeouts_ = 0;
}

void ReportRounds::onDone(std::uint32_t id, int seq) {
  done_ = true;
  if (id != PW_ID_CORE) return;
  lastDone_ = std::max(lastDone_, seq);
  settle(seq);
}

// The sync sent after the last report has normally been answered while we
// slept: what arrived meanwhile is all there is, and reading it costs no
// wait. Otherwise, or when objects bound since still owe their info, a
// round trip (two at most) as on a new connection.
bool ReportRounds::refresh(std::unique_lock<std::mutex>& lock,
                           std::condition_variable& changed,
                           std::chrono::steady_clock::time_point deadline) {
  permissions_.ask();
  done_ = false;
  const std::uint64_t eventsBefore = mirror_.events();
  const int awaited = presentSeq_;
  const std::uint64_t boundBeforeAwaited = boundAtPresent_;
  // The next report's sync goes out now, so that its answer waits for
  // the reader during the pause.
  presentSeq_ = queueSync();
  boundAtPresent_ = mirror_.bindings();
  core_.dispatch();
  bool answered =
      isAnswered(awaited) && mirror_.bindings() == boundBeforeAwaited;
  if (!answered && !core_.broken()) {
    bool boundDuring = false;
    answered = roundTrip(lock, changed, deadline, boundDuring);
    // Objects bound during the round answer with their info only after
    // it: one more round brings it. Objects bound in that one wait for
    // the next report, so churn on the server cannot keep us here.
    if (answered && boundDuring) {
      answered = roundTrip(lock, changed, deadline, boundDuring);
    }
    // A server that stays silent may be wedged for good: a new connection
    // finds out, and reports nothing stale meanwhile. One that is only
    // busy (its events keep coming, a flood from some client among them)
    // keeps its connection and the graph it keeps current.
    const bool heard = done_ || mirror_.events() != eventsBefore;
    if (answered || heard) {
      timeouts_ = 0;
    } else if (!core_.broken() && ++timeouts_ >= kTimeoutsBeforeReconnect) {
      core_.markWedged();
    }
  }
  return answered;
}

bool ReportRounds::roundTrips(std::unique_lock<std::mutex>& lock,
                              std::condition_variable& changed,
                              std::chrono::steady_clock::time_point deadline,
                              int count) {
  bool answered = false;
  for (int i = 0; i < count && !core_.broken(); ++i) {
    bool boundDuring = false;
    answered = roundTrip(lock, changed, deadline, boundDuring);
    if (!answered) break;
  }
  return answered;
}

bool ReportRounds::roundTrip(std::unique_lock<std::mutex>& lock,
                             std::condition_variable& changed,
                             std::chrono::steady_clock::time_point deadline,
                             bool& boundDuring) {
  const std::uint64_t before = mirror_.bindings();
  const int seq = queueSync();
  core_.dispatch();
  changed.wait_until(lock, deadline,
                     [&] { return isAnswered(seq) || core_.broken(); });
  boundDuring = mirror_.bindings() != before;
  return isAnswered(seq) && !core_.broken();
}

int ReportRounds::queueSync() {
  const int seq = core_.sync();
  if (seq != 0) syncs_.emplace_back(seq, mirror_.bindings());
  return seq;
}

// Everything bound before an answered sync was sent has had its answer.
void ReportRounds::settle(int seq) {
  std::uint64_t settled = 0;
  while (!syncs_.empty() && syncs_.front().first <= seq) {
    settled = syncs_.front().second;
    syncs_.pop_front();
  }
  mirror_.settleFormats(settled);
}

bool ReportRounds::isAnswered(int seq) const {
  return seq != 0 && lastDone_ >= seq;
}

}  // namespace census
