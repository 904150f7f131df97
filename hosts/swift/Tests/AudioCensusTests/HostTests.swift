// The census from a host's side: the host's death takes its reporters
// along, through the reporter's own rule (its input closes), and the real
// reporter on a private PipeWire server.

import AudioCensus
import Foundation
import XCTest

#if canImport(Glibc)
  import Glibc
#elseif canImport(Darwin)
  import Darwin
#endif

final class HostTests: XCTestCase {
  /// A host of the package's, with the stand-in as its reporter.
  private func host(_ name: String, _ arguments: [String]) throws -> Process {
    let process = Process()
    process.executableURL = Place.products.appendingPathComponent(name)
    process.arguments = arguments
    var environment = ProcessInfo.processInfo.environment
    environment["STAND_IN"] = "normal"
    process.environment = environment
    process.standardOutput = Pipe()
    process.standardError = FileHandle.nullDevice
    try process.run()
    return process
  }

  func testAReporterDoesNotOutliveItsKilledHost() async throws {
    try requireNode()
    let watch = try host("census-watch", [Place.standIn.path])
    let pid = watch.processIdentifier
    try await until("the reporter") { !children(of: pid).isEmpty }
    let reporters = children(of: pid)
    kill(pid, SIGKILL)
    try await until("the reporter to end", within: .seconds(1)) { !reporters.contains(where: alive) }
  }

  // Two censuses in one host: each reporter ends when the host dies, so
  // neither holds a copy of the other's input.
  func testTwoReportersDoNotOutliveTheirKilledHost() async throws {
    try requireNode()
    let twice = try host("census-test-host", [Place.standIn.path])
    let pid = twice.processIdentifier
    let output = (twice.standardOutput as? Pipe)?.fileHandleForReading
    let reporters = try await readPids(output, count: 2)
    XCTAssertEqual(Set(reporters), Set(children(of: pid)))
    // Neither holds an end of the other's standard streams.
    let (first, second) = (openFiles(reporters[0]), openFiles(reporters[1]))
    XCTAssertTrue(first.standard.isDisjoint(with: second.all), "\(first) \(second)")
    XCTAssertTrue(second.standard.isDisjoint(with: first.all), "\(first) \(second)")
    kill(pid, SIGKILL)
    try await until("both reporters to end", within: .seconds(1)) { !reporters.contains(where: alive) }
  }

  /// What a process's standard streams and all its descriptors refer to.
  private func openFiles(_ pid: Int32) -> (standard: Set<String>, all: Set<String>) {
    let folder = "/proc/\(pid)/fd"
    var standard = Set<String>()
    var all = Set<String>()
    for name in (try? FileManager.default.contentsOfDirectory(atPath: folder)) ?? [] {
      guard let target = try? FileManager.default.destinationOfSymbolicLink(atPath: "\(folder)/\(name)"),
        target.hasPrefix("pipe:")
      else { continue }
      all.insert(target)
      if ["0", "1", "2"].contains(name) { standard.insert(target) }
    }
    return (standard, all)
  }

  private func readPids(_ handle: FileHandle?, count: Int) async throws -> [Int32] {
    let handle = try XCTUnwrap(handle)
    var text = ""
    while text.split(separator: "\n").count < count {
      let chunk = handle.availableData
      if chunk.isEmpty { break }
      text += String(decoding: chunk, as: UTF8.self)
    }
    return text.split(separator: "\n").compactMap { Int32($0) }
  }

  // The real reporter, on the private server that ctest starts for this
  // suite; skipped where the variables that name them are absent.
  func testARealRecorderComesThroughChanges() async throws {
    let environment = ProcessInfo.processInfo.environment
    guard let binary = environment["AUDIO_CENSUS"], let serverText = environment["AUDIO_CENSUS_SERVER_ENV"] else {
      throw XCTSkip("AUDIO_CENSUS and AUDIO_CENSUS_SERVER_ENV name no reporter and no private server (ctest sets them)")
    }
    let server = try XCTUnwrap(
      JSONSerialization.jsonObject(with: Data(serverText.utf8)) as? [String: String], "the server's environment")
    let census = Census(binary: URL(fileURLWithPath: binary), options: CensusOptions(environment: server))
    let log = EventLog()
    await log.follow(census)
    try await until("the first report") { await !log.snapshots.isEmpty }

    let record = Process()
    record.executableURL = URL(fileURLWithPath: try XCTUnwrap(which("pw-record")))
    record.arguments = ["-P", "{ application.id = \"org.example.Recorder\" }", "/dev/null"]
    record.environment = server
    record.standardInput = FileHandle.nullDevice
    record.standardOutput = FileHandle.nullDevice
    record.standardError = FileHandle.nullDevice
    try record.run()
    let pid = record.processIdentifier
    defer { if record.isRunning { kill(pid, SIGKILL) } }
    try await until("inputStarted") { await !log.changes.isEmpty }
    guard case .inputStarted(let started) = await log.changes.first else { return XCTFail("no inputStarted") }
    XCTAssertEqual(started.pid, pid)
    XCTAssertEqual(started.bundleId, "org.example.Recorder")

    record.terminate()
    try await until("inputStopped") { await log.changes.count >= 2 }
    let changes = await log.changes
    XCTAssertEqual(changes[1], .inputStopped(started))

    let asked = ContinuousClock.now
    await census.stop()
    XCTAssertLessThan(ContinuousClock.now - asked, .seconds(1))
    let errors = await log.errors
    XCTAssertEqual(errors, [])
  }
}
