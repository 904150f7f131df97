// The connection to PipeWire as its parts meet: the socket (core_connection),
// the mirror of the server's objects (server_mirror), the rounds that make a
// report current (report_rounds), the latch (input_latch), the permission
// check (permission_watch) and the reader thread (reader_thread). Every part
// is touched only under one mutex; the reader drops it while it sleeps in
// poll.
#include "census/linux/pipewire_connection.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "census/linux/core_connection.h"
#include "census/linux/input_latch.h"
#include "census/linux/last_view.h"
#include "census/linux/permission_watch.h"
#include "census/linux/proc_files.h"
#include "census/linux/reader_thread.h"
#include "census/linux/report_rounds.h"
#include "census/linux/server_mirror.h"

namespace census {
namespace {

// A server that has not answered by then costs one report of the graph as
// it has arrived, not a stalled reporter.
constexpr std::chrono::milliseconds kRoundTripLimit{300};
constexpr int kSettlingRounds = 2;
constexpr int kSettlingPasses = 3;

}  // namespace

class PipeWireConnection::State final : private CoreConnection::Listener {
 public:
  State() {
    if (core_.failure() != nullptr) return;
    const int error = reader_.start(core_.loopFd(), &State::read, this);
    if (error != 0) core_.fail(error);
  }
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  State(State&&) = delete;
  State& operator=(State&&) = delete;

  ~State() {
    {
      const std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    reader_.stop();
    const std::lock_guard lock(mutex_);
    disconnect();
  }

  PipeWireReport report(ProcessFacts& facts) {
    std::unique_lock lock(mutex_);
    if (core_.failure() != nullptr) return {};
    const auto deadline = std::chrono::steady_clock::now() + kRoundTripLimit;
    // Our client destroyed, or our permissions cut, while the same server
    // runs: another client is cutting our view.
    bool cut = false;
    if (core_.broken()) {
      cut = !core_.wedged() && sameServer(facts);
      disconnect();
    }
    // A new connection's first view is whole only if nobody is cutting.
    if (core_.core() == nullptr) {
      if (!connect()) return cutOrEmpty(cut, facts);
      cut = cut || lastView_.cutting();
    }
    bool current = rounds_.refresh(lock, changed_, deadline);
    if (permissions_.restricted() && !core_.broken()) {
      // A new connection gets the permissions every client gets, and its
      // graph is the report, within the same bound.
      cut = true;
      latch_.judge(mirror_.graph());
      LatchedInput kept = latch_.keptForNewConnection(mirror_.graph());
      disconnect();
      if (!connect()) return cutOrEmpty(cut, facts);
      latch_.restore(std::move(kept));
      current = rounds_.refresh(lock, changed_, deadline);
    }
    if (core_.broken()) {
      cut = cut || (!core_.wedged() && sameServer(facts));
      disconnect();
      return cutOrEmpty(cut, facts);
    }
    cut = cut || permissions_.restricted();
    const LatchedInput latched = latch_.take(mirror_.graph());
    bool unsettled = false;
    std::vector<GraphProcess> processes =
        graphProcesses(mirror_.graph(), facts, latched, &unsettled);
    // A count that fell short may be a connection closing, whose client the
    // server drops once it reads the hang-up: round trips, two at a time
    // (one answer can come in the same turn of its loop as another socket's
    // hang-up), until the counts hold, for a few passes within the
    // report's bound: a busy server may take more than one, and a count
    // that stays short (a connection really handed on) costs no more.
    // Only then does a client go under a server's pid.
    for (int pass = 0;
         unsettled && current && pass < kSettlingPasses &&
         std::chrono::steady_clock::now() < deadline &&
         rounds_.roundTrips(lock, changed_, deadline, kSettlingRounds);
         ++pass) {
      latch_.judge(mirror_.graph());
      processes = graphProcesses(mirror_.graph(), facts, latched, &unsettled);
    }
    if (mirror_.graph().pulseServer) {
      mirror_.bindClientsOf(*mirror_.graph().pulseServer);
    }
    if (cut) {
      processes = lastView_.merge(std::move(processes), facts,
                                  std::chrono::steady_clock::now());
    } else {
      lastView_.keep(processes);
      noteServer(facts);
    }
    return {current ? Freshness::kCurrent : Freshness::kStale,
            std::move(processes)};
  }

  [[nodiscard]] const char* failure() const { return core_.failure(); }

 private:
  // The reader's turn, each time the loop has work: what arrived is taken
  // and judged.
  static bool read(void* data) {
    auto* self = static_cast<State*>(data);
    std::unique_lock lock(self->mutex_);
    // A broken connection may stay readable until the next report drops
    // it: wait for that rather than spin on it.
    self->changed_.wait(
        lock, [&] { return !self->core_.broken() || self->stopping_; });
    if (self->stopping_) return false;
    self->core_.dispatch();
    self->latch_.judge(self->mirror_.graph());
    lock.unlock();
    self->changed_.notify_all();
    return true;
  }

  void onDone(std::uint32_t id, int seq) override { rounds_.onDone(id, seq); }

  // The server of the last view nobody cut, while it lives.
  void noteServer(ProcessFacts& facts) {
    server_.reset();
    if (const std::optional<std::int32_t> pid = facts.pipewireServer()) {
      if (const std::optional<std::uint64_t> start = facts.startTime(*pid)) {
        server_ = {*pid, *start};
      }
    }
  }

  [[nodiscard]] bool sameServer(ProcessFacts& facts) const {
    return server_ && facts.startTime(server_->first) == server_->second;
  }

  // A report with no view of its own: the kept one while the view is being
  // cut; otherwise (the server went) nothing, and nothing is kept.
  PipeWireReport cutOrEmpty(bool cut, ProcessFacts& facts) {
    if (!cut) {
      lastView_.clear();
      return {};
    }
    return {Freshness::kStale,
            lastView_.merge({}, facts, std::chrono::steady_clock::now())};
  }

  bool connect() {
    if (!core_.connect()) return false;
    rounds_.reset();
    permissions_.attach(core_.core());
    if (!mirror_.attach(core_.core())) {
      core_.fail(errno);
      disconnect();
      return false;
    }
    return true;
  }

  void disconnect() {
    if (core_.core() != nullptr) {
      mirror_.detach();
      rounds_.reset();
      permissions_.detach();
    }
    core_.disconnect();
    latch_.clear();
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;  // an answer arrived, or broken moved
  bool stopping_ = false;
  InputLatch latch_{processStartTime};
  LastView lastView_;
  std::optional<std::pair<std::int32_t, std::uint64_t>> server_;
  PermissionWatch permissions_;
  ServerMirror mirror_{latch_, permissions_};
  CoreConnection core_{*this};
  ReportRounds rounds_{core_, mirror_, permissions_};
  ReaderThread reader_;
};

PipeWireConnection::PipeWireConnection() : state_(std::make_unique<State>()) {}

PipeWireConnection::~PipeWireConnection() = default;

PipeWireReport PipeWireConnection::report(ProcessFacts& facts) {
  return state_->report(facts);
}

const char* PipeWireConnection::failure() const { return state_->failure(); }

}  // namespace census
