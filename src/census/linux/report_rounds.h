#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <utility>

#include "census/linux/core_connection.h"
#include "census/linux/permission_watch.h"
#include "census/linux/server_mirror.h"

namespace census {

// The syncs that make a report's graph current within a bound: the server
// answers syncs in order, so once one is answered, everything it said
// before has arrived. A server that stays silent through three reports is
// taken for wedged and the connection for broken. Called under the lock
// that the reader takes to dispatch.
class ReportRounds {
 public:
  ReportRounds(CoreConnection& core, ServerMirror& mirror,
               PermissionWatch& permissions)
      : core_(core), mirror_(mirror), permissions_(permissions) {}

  // A new connection: nothing is in flight.
  void reset();

  // The server answered sync `seq` on object `id`.
  void onDone(std::uint32_t id, int seq);

  // Brings the graph up to date before `deadline`, waiting on `changed`,
  // which the reader signals after each dispatch, with `lock` held. Whether
  // everything the server said before the report has arrived.
  bool refresh(std::unique_lock<std::mutex>& lock,
               std::condition_variable& changed,
               std::chrono::steady_clock::time_point deadline);

  // Round trips, `count` of them, before `deadline`: what the server did
  // meanwhile (dropping the clients whose sockets closed) has arrived.
  // Whether the last was answered.
  bool roundTrips(std::unique_lock<std::mutex>& lock,
                  std::condition_variable& changed,
                  std::chrono::steady_clock::time_point deadline, int count);

 private:
  int queueSync();
  void settle(int seq);
  [[nodiscard]] bool isAnswered(int seq) const;
  bool roundTrip(std::unique_lock<std::mutex>& lock,
                 std::condition_variable& changed,
                 std::chrono::steady_clock::time_point deadline,
                 bool& boundDuring);

  CoreConnection& core_;
  ServerMirror& mirror_;
  PermissionWatch& permissions_;
  // Syncs in flight, with the mirror's bindings when each was sent.
  std::deque<std::pair<int, std::uint64_t>> syncs_;
  std::uint64_t boundAtPresent_ = 0;  // bindings when presentSeq_ was sent
  int presentSeq_ = 0;                // the sync sent for the next report
  int lastDone_ = 0;                  // the last sync the server answered
  int timeouts_ = 0;
  bool done_ = false;  // an answer came during this report
};

}  // namespace census
