// The census against stand-in reporters, for what a real one rarely does.

import AudioCensus
import Foundation
import XCTest

#if canImport(Glibc)
  import Glibc
#elseif canImport(Darwin)
  import Darwin
#endif

final class CensusTests: XCTestCase {
  struct Case: Sendable {
    let mode: String
    let what: String
    var staleAfter: Duration = .milliseconds(6500)
    let done: @Sendable (EventLog) async -> Bool
    let check: @Sendable (EventLog, Census) async throws -> Void
  }

  static let cases: [Case] = [
    Case(
      mode: "chunks", what: "lines split across reads, and two in one read",
      done: { await $0.snapshots.count == 3 },
      check: { log, _ in
        let changes = await log.changes
        XCTAssertEqual(changes, [.inputStarted(recorder), .inputStopped(recorder), .inputStarted(recorder)])
      }),
    Case(
      mode: "malformed", what: "a malformed line between two good ones",
      done: { await $0.snapshots.count == 2 },
      check: { log, _ in
        let errors = await log.errors
        XCTAssertEqual(errors.count, 1)
        guard case .badLine(let message) = errors.first else { return XCTFail("\(errors)") }
        XCTAssertTrue(message.hasPrefix("process 0 has members"), message)
      }),
    Case(
      mode: "too-long", what: "a line past the bound, then a good one",
      done: { await $0.snapshots.count == 2 },
      check: { log, _ in
        let errors = await log.errors
        XCTAssertEqual(errors, [.lineTooLong])
      }),
    Case(
      mode: "exit-1", what: "a reporter that always exits 1: backoff, then give up",
      done: { await $0.states.last == .gaveUp },
      check: { log, census in
        let errors = await log.errors
        let said = "audio-census: cannot connect to the audio server: Too many open files"
        XCTAssertEqual(Array(errors.prefix(4)), Array(repeating: .exited(code: 1, signal: nil, stderr: said), count: 4))
        guard errors.count == 5, case .gaveUp(let message) = errors[4] else { return XCTFail("\(errors)") }
        XCTAssertTrue(message.contains("Too many open files"), message)
        let pid = await census.pid
        XCTAssertNil(pid)
      }),
    Case(
      mode: "signal", what: "a reporter killed by a signal is restarted",
      done: { await $0.snapshots.count >= 2 },
      check: { log, _ in
        let errors = await log.errors
        XCTAssertEqual(errors.first, .exited(code: nil, signal: SIGKILL, stderr: ""))
      }),
    Case(
      mode: "silent", what: "a reporter that goes silent is stale and restarted",
      staleAfter: .milliseconds(300),
      done: { await $0.errors.count >= 4 },
      check: { log, _ in
        let errors = await log.errors
        XCTAssertEqual(
          Array(errors.prefix(4)),
          [.stale, .exited(code: nil, signal: SIGKILL, stderr: ""), .stale,
           .exited(code: nil, signal: SIGKILL, stderr: "")])
      }),
    Case(
      mode: "restarts-recording", what: "a restart alone brings no change",
      done: { await $0.snapshots.count >= 3 },
      check: { log, _ in
        let changes = await log.changes
        let states = await log.states
        XCTAssertEqual(changes, [.inputStarted(recorder)])
        XCTAssertEqual(Array(states.prefix(5)), [.starting, .running, .backoff, .starting, .running])
      }),
  ]

  func testStandIns() async throws {
    try requireNode()
    for c in Self.cases {
      let (census, log) = await standIn(c.mode, staleAfter: c.staleAfter)
      do {
        try await until(c.what) { await c.done(log) }
        try await c.check(log, census)
      } catch {
        XCTFail("\(c.mode): \(error)")
      }
      await census.stop()
    }
  }

  func testStopKillsAReporterThatIgnoresItsInputClosing() async throws {
    try requireNode()
    let (census, log) = await standIn("deaf", killAfter: .milliseconds(300))
    try await until("a line") { await !log.snapshots.isEmpty }
    let running = await census.pid
    let pid = try XCTUnwrap(running)
    let asked = ContinuousClock.now
    await census.stop()
    XCTAssertGreaterThanOrEqual(ContinuousClock.now - asked, .milliseconds(300))
    XCTAssertFalse(alive(pid))
    let errors = await log.errors
    XCTAssertEqual(errors, [], "an asked-for end is no error")
  }

  func testStopIsQuickAndIdempotent() async throws {
    try requireNode()
    let (census, log) = await standIn("normal")
    try await until("a line") { await !log.snapshots.isEmpty }
    let asked = ContinuousClock.now
    async let first: Void = census.stop()
    async let second: Void = census.stop()
    _ = await (first, second)
    await census.stop()
    XCTAssertLessThan(ContinuousClock.now - asked, .seconds(1))
    let state = await census.state
    XCTAssertEqual(state, .stopped)
    // Streams made after the end end at once.
    for await _ in await census.snapshots() { XCTFail("a snapshot after stop()") }
  }

  func testAMissingOrNonExecutableBinaryIsOneClearError() async throws {
    let folder = FileManager.default.temporaryDirectory.appendingPathComponent("census-swift-\(UUID().uuidString)")
    try FileManager.default.createDirectory(at: folder, withIntermediateDirectories: true)
    let plain = folder.appendingPathComponent("not-executable")
    try Data("#!/bin/sh\n".utf8).write(to: plain)
    for binary in [folder.appendingPathComponent("missing"), plain] {
      let census = Census(binary: binary)
      let log = EventLog()
      await log.follow(census)
      try await until("the error") { await !log.errors.isEmpty }
      try await Task.sleep(for: .milliseconds(300))
      let errors = await log.errors
      guard errors.count == 1, case .cannotStart(let message) = errors[0] else { return XCTFail("\(errors)") }
      XCTAssertTrue(message.contains(binary.path), message)
      let state = await census.state
      XCTAssertEqual(state, .gaveUp)
      await census.stop()
    }
  }

  // However the census ends, what was running input stops: a menu-bar icon
  // clears.
  func testWhatRanInputStopsWhenTheCensusEnds() async throws {
    try requireNode()
    let ends: [(String, String, RestartPolicy?, CensusState)] = [
      ("stop()", "recording", RestartPolicy(), .stopped),
      ("giving up", "recording-then-exit",
       RestartPolicy(initialDelay: .milliseconds(50), maxDelay: .milliseconds(50), maxExits: 3), .gaveUp),
      ("an exit without a restart policy", "recording-then-exit", nil, .gaveUp),
    ]
    for (how, mode, policy, final) in ends {
      let (census, log) = await standIn(mode, restart: policy)
      try await until("a recorder (\(how))") { await !log.changes.isEmpty }
      if final == .stopped { await census.stop() }
      try await until(how) { await census.state == final }
      try await until("inputStopped (\(how))") { await log.changes.count == 2 }
      let changes = await log.changes
      XCTAssertEqual(changes, [.inputStarted(recorder), .inputStopped(recorder)], how)
      let last = await census.lastSnapshot
      XCTAssertNil(last, how)
      await census.stop()
    }
  }

  func testTheNewestSnapshotForASlowReader() async throws {
    try requireNode()
    let (census, log) = await standIn("chunks")
    let early = await census.snapshots()
    try await until("three lines") { await log.snapshots.count == 3 }
    var reader = early.makeAsyncIterator()
    let newest = await reader.next()
    let last = await census.lastSnapshot
    XCTAssertEqual(newest, last, "the newest, not the first")
    await census.stop()
    let after = await reader.next()
    XCTAssertNil(after)
  }

  func testRestartStartsACensusThatGaveUp() async throws {
    try requireNode()
    let (census, log) = await standIn("fails-then-works")
    try await until("giving up") { await census.state == .gaveUp }
    let running = await census.restart()
    XCTAssertTrue(running)
    try await until("a line after restart()") { await census.state == .running }
    let again = await census.restart()
    XCTAssertFalse(again, "a running census")
    await census.stop()
    let stopped = await census.restart()
    XCTAssertFalse(stopped, "a stopped census")
    let snapshots = await log.snapshots
    XCTAssertEqual(snapshots.count, 1)
  }
}
