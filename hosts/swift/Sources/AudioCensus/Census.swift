// One supervised reporter: started with pipes on its three streams, its
// lines decoded, changes in input told, restarted with a backoff when it
// dies or stalls, and stopped by closing its input. Process, Pipe and
// FileHandle are not Sendable: they never leave the actor.

import Foundation

#if canImport(Glibc)
  import Glibc
#elseif canImport(Darwin)
  import Darwin
#endif

public actor Census {
  public nonisolated let binary: URL
  public nonisolated let options: CensusOptions

  /// Where the census is in its life.
  public private(set) var state: CensusState = .starting
  /// The newest valid snapshot: kept across restarts, nil once the census
  /// has ended.
  public private(set) var lastSnapshot: Snapshot?
  /// The newest error or notice.
  public private(set) var lastError: CensusError?

  private static let stderrKept = 4096

  private final class Run {
    let id: Int
    let process: Process
    let input: FileHandle
    let output: FileHandle
    let errors: FileHandle
    let startedAt = ContinuousClock.now
    var stderrTail: [UInt8] = []
    var outputClosed = false
    var exit: (code: Int32?, signal: Int32?)?
    var stale: Task<Void, Never>?

    init(id: Int, process: Process, input: FileHandle, output: FileHandle, errors: FileHandle) {
      self.id = id
      self.process = process
      self.input = input
      self.output = output
      self.errors = errors
    }
  }

  private var run: Run?
  private var runs = 0
  private var ended = false
  private var stopping = false
  private var exits: [ContinuousClock.Instant] = []
  private var delay: Duration?
  private var restartTask: Task<Void, Never>?
  private var stopWaiters: [CheckedContinuation<Void, Never>] = []
  private var streams = 0
  private var snapshotStreams: [Int: AsyncStream<Snapshot>.Continuation] = [:]
  private var changeStreams: [Int: AsyncStream<InputChange>.Continuation] = [:]
  private var stateStreams: [Int: AsyncStream<CensusState>.Continuation] = [:]
  private var errorStreams: [Int: AsyncStream<CensusError>.Continuation] = [:]

  /// Starts the reporter at `binary` and supervises it.
  public init(binary: URL, options: CensusOptions = CensusOptions()) {
    self.binary = binary
    self.options = options
    Task { await self.begin() }
  }

  /// The running reporter's pid, or nil.
  public var pid: Int32? { run.map { $0.process.processIdentifier } }

  // MARK: - Streams

  /// Snapshots as they come. A new stream each call; a slow reader gets the
  /// newest, never a queue. It ends when the census is stopped.
  public func snapshots() -> AsyncStream<Snapshot> {
    register(&snapshotStreams, .bufferingNewest(1)) { _ in }
  }

  /// Processes that start or stop running input, keyed by pid and path. A
  /// restart alone brings none; when the census ends, everything still
  /// running input stops. A new stream each call, unbounded.
  public func changes() -> AsyncStream<InputChange> {
    register(&changeStreams, .unbounded) { _ in }
  }

  /// The state now, then each change of it.
  public func states() -> AsyncStream<CensusState> {
    let current = state
    return register(&stateStreams, .unbounded) { $0.yield(current) }
  }

  /// Errors and notices as they come.
  public func errors() -> AsyncStream<CensusError> {
    register(&errorStreams, .unbounded) { _ in }
  }

  private func register<Element: Sendable>(
    _ table: inout [Int: AsyncStream<Element>.Continuation],
    _ policy: AsyncStream<Element>.Continuation.BufferingPolicy,
    first: (AsyncStream<Element>.Continuation) -> Void
  ) -> AsyncStream<Element> {
    let (stream, continuation) = AsyncStream.makeStream(of: Element.self, bufferingPolicy: policy)
    first(continuation)
    if state == .stopped {
      continuation.finish()
      return stream
    }
    streams += 1
    let id = streams
    table[id] = continuation
    continuation.onTermination = { _ in Task { await self.drop(id) } }
    return stream
  }

  private func drop(_ id: Int) {
    snapshotStreams[id] = nil
    changeStreams[id] = nil
    stateStreams[id] = nil
    errorStreams[id] = nil
  }

  // MARK: - Life

  /// Closes the reporter's input, which ends it with status 0 at once, and
  /// returns once it has exited; past `killAfter` it is killed. Nothing
  /// restarts afterwards. Calling it again changes nothing.
  public func stop() async {
    stopping = true
    end(.stopped)
    guard let run else { return }
    try? run.input.close()
    let id = run.id
    let killAfter = options.killAfter
    let killer = Task {
      try? await Task.sleep(for: killAfter)
      if !Task.isCancelled { self.kill(id) }
    }
    await withCheckedContinuation { stopWaiters.append($0) }
    killer.cancel()
  }

  /// Starts a census that gave up again, with a fresh count of exits.
  /// Whether it did: in any other state it does nothing.
  @discardableResult
  public func restart() -> Bool {
    guard state == .gaveUp else { return false }
    ended = false
    exits = []
    delay = nil
    start()
    return true
  }

  private func begin() {
    if !ended { start() }
  }

  private func start() {
    restartTask = nil
    setState(.starting)
    let process = Process()
    let input = Pipe()
    let output = Pipe()
    let errors = Pipe()
    process.executableURL = binary
    process.arguments = []
    if let environment = options.environment { process.environment = environment }
    process.standardInput = input
    process.standardOutput = output
    process.standardError = errors
    runs += 1
    let id = runs
    let (events, continuation) = AsyncStream.makeStream(of: RunEvent.self)
    process.terminationHandler = { process in
      let signaled = process.terminationReason == .uncaughtSignal
      continuation.yield(
        .exited(
          code: signaled ? nil : process.terminationStatus,
          signal: signaled ? process.terminationStatus : nil))
    }
    do {
      try process.run()
    } catch {
      // A binary that is missing or cannot be run will not become runnable
      // by retrying: one clear error, and the census gives up.
      end(.gaveUp, error: .cannotStart("cannot start audio-census at \(binary.path): \(error)"))
      return
    }
    // The child's ends belong to the child alone: a copy here would keep its
    // input open, and its output from ending.
    try? input.fileHandleForReading.close()
    try? output.fileHandleForWriting.close()
    try? errors.fileHandleForWriting.close()
    let current = Run(
      id: id, process: process, input: input.fileHandleForWriting,
      output: output.fileHandleForReading, errors: errors.fileHandleForReading)
    run = current
    readOutput(
      stdout: current.output.fileDescriptor, stderr: current.errors.fileDescriptor,
      maxLineBytes: options.maxLineBytes, events: continuation)
    armStale(current)
    Task {
      for await event in events {
        if self.handle(event, of: current) { break }
      }
    }
  }

  /// Whether the run is over.
  private func handle(_ event: RunEvent, of current: Run) -> Bool {
    switch event {
    case .line(let bytes):
      guard current === run else { break }
      armStale(current)
      let snapshot: Snapshot
      do {
        snapshot = try Snapshot(line: String(decoding: bytes, as: UTF8.self))
      } catch {
        report(.badLine(error.message))
        break
      }
      let changes = inputChanges(from: lastSnapshot, to: snapshot)
      lastSnapshot = snapshot
      setState(.running)
      for stream in snapshotStreams.values { stream.yield(snapshot) }
      for change in changes {
        for stream in changeStreams.values { stream.yield(change) }
      }
    case .lineTooLong:
      if current === run { report(.lineTooLong) }
    case .stderr(let bytes):
      current.stderrTail.append(contentsOf: bytes)
      if current.stderrTail.count > Census.stderrKept {
        current.stderrTail.removeFirst(current.stderrTail.count - Census.stderrKept)
      }
    case .outputClosed:
      current.outputClosed = true
    case .exited(let code, let signal):
      current.exit = (code, signal)
    }
    guard current.outputClosed, let exit = current.exit else { return false }
    finish(current, exit)
    return true
  }

  private func finish(_ current: Run, _ exit: (code: Int32?, signal: Int32?)) {
    current.stale?.cancel()
    try? current.input.close()
    try? current.output.close()
    try? current.errors.close()
    guard current === run else { return }
    run = nil
    if stopping {
      for waiter in stopWaiters { waiter.resume() }
      stopWaiters = []
      return
    }
    let said = lastLine(current.stderrTail)
    report(.exited(code: exit.code, signal: exit.signal, stderr: said))
    scheduleRestart(after: current, describe(exit, said))
  }

  private func scheduleRestart(after current: Run, _ how: String) {
    guard let policy = options.restart else {
      end(.gaveUp)
      return
    }
    let now = ContinuousClock.now
    exits = exits.filter { now - $0 < policy.window } + [now]
    if exits.count >= policy.maxExits {
      end(
        .gaveUp,
        error: .gaveUp(
          "audio-census exited unexpectedly \(exits.count) times within \(policy.window); "
            + "not restarting it (last: \(how))"))
      return
    }
    // A run that outlived the window was healthy: the delay starts over.
    let healthy = now - current.startedAt >= policy.window
    let next = healthy ? policy.initialDelay : delay.map { min($0 * 2, policy.maxDelay) } ?? policy.initialDelay
    delay = next
    setState(.backoff)
    restartTask = Task {
      try? await Task.sleep(for: next)
      if !Task.isCancelled { self.restartAfterBackoff() }
    }
  }

  private func restartAfterBackoff() {
    if !ended && state == .backoff { start() }
  }

  private func armStale(_ current: Run) {
    current.stale?.cancel()
    let id = current.id
    let after = options.staleAfter
    current.stale = Task {
      try? await Task.sleep(for: after)
      if !Task.isCancelled { self.stale(id) }
    }
  }

  private func stale(_ id: Int) {
    guard let run, run.id == id, !stopping else { return }
    report(.stale)
    // Silent for this long, it is not listening either: no polite ending.
    _ = sendSignal(run.process.processIdentifier, SIGKILL)
  }

  private func kill(_ id: Int) {
    guard let run, run.id == id else { return }
    _ = sendSignal(run.process.processIdentifier, SIGKILL)
  }

  /// The census ends: nothing is known to run input any more, so a host's
  /// indicator clears.
  private func end(_ final: CensusState, error: CensusError? = nil) {
    restartTask?.cancel()
    restartTask = nil
    if ended {
      if final == .stopped { setState(.stopped) }
      finishStreams(final)
      return
    }
    ended = true
    run?.stale?.cancel()
    let last = lastSnapshot
    lastSnapshot = nil
    setState(final)
    if let error { report(error) }
    if let last {
      for change in inputChanges(from: last, to: Snapshot(supported: last.supported, processes: [])) {
        for stream in changeStreams.values { stream.yield(change) }
      }
    }
    finishStreams(final)
  }

  private func finishStreams(_ final: CensusState) {
    guard final == .stopped else { return }
    for stream in snapshotStreams.values { stream.finish() }
    for stream in changeStreams.values { stream.finish() }
    for stream in stateStreams.values { stream.finish() }
    for stream in errorStreams.values { stream.finish() }
    snapshotStreams = [:]
    changeStreams = [:]
    stateStreams = [:]
    errorStreams = [:]
  }

  private func setState(_ new: CensusState) {
    guard state != new else { return }
    state = new
    for stream in stateStreams.values { stream.yield(new) }
  }

  private func report(_ error: CensusError) {
    lastError = error
    for stream in errorStreams.values { stream.yield(error) }
  }
}

private func lastLine(_ bytes: [UInt8]) -> String {
  String(decoding: bytes, as: UTF8.self).split(separator: "\n")
    .last { !$0.trimmingCharacters(in: .whitespaces).isEmpty }.map(String.init) ?? ""
}

private func describe(_ exit: (code: Int32?, signal: Int32?), _ said: String) -> String {
  let how = exit.signal.map { "killed by signal \($0)" } ?? "status \(exit.code ?? -1)"
  return said.isEmpty ? how : "\(how): \(said)"
}

private func sendSignal(_ pid: Int32, _ signal: Int32) -> Int32 {
  kill(pid, signal)
}
