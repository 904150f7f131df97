// What the tests share: where things are, a census's events in order, and
// waiting for a condition within a generous bound.

import AudioCensus
import Foundation
import XCTest

#if canImport(Glibc)
  import Glibc
#elseif canImport(Darwin)
  import Darwin
#endif

enum Place {
  /// hosts/swift
  static let package = URL(fileURLWithPath: #filePath).deletingLastPathComponent()
    .deletingLastPathComponent().deletingLastPathComponent()
  static let repository = package.deletingLastPathComponent().deletingLastPathComponent()
  /// The Node package's stand-in reporters, shared rather than copied.
  static let standIn = repository.appendingPathComponent("hosts/node/test/fixtures/stand-in")

  /// Where the package's executables were built.
  static var products: URL {
    #if os(macOS)
      for bundle in Bundle.allBundles where bundle.bundlePath.hasSuffix(".xctest") {
        return bundle.bundleURL.deletingLastPathComponent()
      }
    #endif
    return URL(fileURLWithPath: CommandLine.arguments[0]).deletingLastPathComponent()
  }
}

/// The path of `command` on PATH, or nil.
func which(_ command: String) -> String? {
  for folder in (ProcessInfo.processInfo.environment["PATH"] ?? "").split(separator: ":") {
    let path = "\(folder)/\(command)"
    if FileManager.default.isExecutableFile(atPath: path) { return path }
  }
  return nil
}

/// The stand-ins are Node scripts: without node their cases cannot run.
func requireNode() throws {
  if which("node") == nil { throw XCTSkip("no node on PATH: the stand-in reporters are Node scripts") }
}

enum Event: Equatable, Sendable {
  case snapshot(Snapshot)
  case change(InputChange)
  case error(CensusError)
  case state(CensusState)
}

/// Every event of a census, in the order each stream gave it.
actor EventLog {
  private(set) var events: [Event] = []
  private var readers: [Task<Void, Never>] = []

  func append(_ event: Event) { events.append(event) }

  func follow(_ census: Census) async {
    let snapshots = await census.snapshots()
    let changes = await census.changes()
    let errors = await census.errors()
    let states = await census.states()
    readers = [
      Task { for await s in snapshots { self.append(.snapshot(s)) } },
      Task { for await c in changes { self.append(.change(c)) } },
      Task { for await e in errors { self.append(.error(e)) } },
      Task { for await s in states { self.append(.state(s)) } },
    ]
  }

  var snapshots: [Snapshot] { events.compactMap { if case .snapshot(let s) = $0 { s } else { nil } } }
  var changes: [InputChange] { events.compactMap { if case .change(let c) = $0 { c } else { nil } } }
  var errors: [CensusError] { events.compactMap { if case .error(let e) = $0 { e } else { nil } } }
  var states: [CensusState] { events.compactMap { if case .state(let s) = $0 { s } else { nil } } }
}

struct TimedOut: Error, CustomStringConvertible {
  let description: String
}

/// Waits until `check` holds; generous bounds, these are not timings.
func until(_ what: String, within limit: Duration = .seconds(15), _ check: () async -> Bool) async throws {
  let deadline = ContinuousClock.now + limit
  while !(await check()) {
    if ContinuousClock.now > deadline { throw TimedOut(description: "timed out waiting for \(what)") }
    try await Task.sleep(for: .milliseconds(10))
  }
}

/// Whether a process is there and not a zombie waiting to be reaped.
func alive(_ pid: Int32) -> Bool {
  guard let stat = try? String(contentsOfFile: "/proc/\(pid)/stat", encoding: .utf8),
    let close = stat.lastIndex(of: ")")
  else { return kill(pid, 0) == 0 }
  let state = stat[stat.index(close, offsetBy: 2)]
  return state != "Z"
}

/// The pids whose parent is `parent`.
func children(of parent: Int32) -> [Int32] {
  let entries = (try? FileManager.default.contentsOfDirectory(atPath: "/proc")) ?? []
  return entries.compactMap { entry -> Int32? in
    guard let pid = Int32(entry),
      let stat = try? String(contentsOfFile: "/proc/\(pid)/stat", encoding: .utf8),
      let close = stat.lastIndex(of: ")")
    else { return nil }
    let fields = stat[stat.index(close, offsetBy: 2)...].split(separator: " ")
    return fields.count > 1 && Int32(fields[1]) == parent ? pid : nil
  }
}

let recorder = AudioProcess(
  pid: 4242, bundleId: "org.example.Recorder", path: "/usr/bin/rec", isRunningInput: true)

/// A census of the stand-in reporter in `mode`, with fast restarts.
func standIn(
  _ mode: String, restart: RestartPolicy? = RestartPolicy(
    initialDelay: .milliseconds(50), maxDelay: .milliseconds(400), maxExits: 4),
  staleAfter: Duration = .milliseconds(6500), killAfter: Duration = .seconds(2)
) async -> (Census, EventLog) {
  let runs = FileManager.default.temporaryDirectory
    .appendingPathComponent("census-swift-\(UUID().uuidString)-runs").path
  var environment = ProcessInfo.processInfo.environment
  environment["STAND_IN"] = mode
  environment["STAND_IN_RUNS"] = runs
  let census = Census(
    binary: Place.standIn,
    options: CensusOptions(restart: restart, staleAfter: staleAfter, killAfter: killAfter, environment: environment))
  let log = EventLog()
  await log.follow(census)
  return (census, log)
}
