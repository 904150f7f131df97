import Foundation
import XCTest

@testable import AudioCensus

final class SnapshotTests: XCTestCase {
  // The case table that the schema, the Python and the Node tests share.
  func testTheSharedCaseTable() throws {
    let text = try String(
      contentsOf: Place.repository.appendingPathComponent("tests/snapshot_cases.json"), encoding: .utf8)
    guard case .array(let cases) = try parseJSON(text) else { return XCTFail("the table is no list") }
    XCTAssertGreaterThan(cases.count, 10)
    for entry in cases {
      guard case .object(let members) = entry else { return XCTFail("a case is no object") }
      let field = Dictionary(members, uniquingKeysWith: { a, _ in a })
      guard case .string(let name) = field["name"], case .bool(let valid) = field["valid"],
        let instance = field["instance"]
      else { return XCTFail("a case lacks a member") }
      let line = instance.text
      XCTAssertEqual((try? Snapshot(line: line)) != nil, valid, "\(name): \(line)")
    }
  }

  func testALineOfTheReporterAndWhatIsWrongWithOthers() throws {
    let line =
      #"{"supported":true,"processes":[{"pid":-7,"bundleId":"org.\u00e9x","path":"\/usr\/bin\/pw-cat","isRunningInput":true}]}"#
    XCTAssertEqual(
      try Snapshot(line: line),
      Snapshot(supported: true, processes: [
        AudioProcess(pid: -7, bundleId: "org.éx", path: "/usr/bin/pw-cat", isRunningInput: true)
      ]))
    let wrong: [(String, String)] = [
      (#"{"processes":[],"supported":true}"#, #"the line has members ["processes", "supported"]"#),
      (#"{"supported":true,"processes":[{"pid":1e3,"bundleId":"","path":"","isRunningInput":true}]}"#,
       "process 0 has a pid that is not a signed 32-bit integer"),
      (#"{"supported":true,"processes":[]} x"#, "the line is not JSON"),
      (#"{"supported":true,"processes":["#, "the line is not JSON"),
      ("[" + String(repeating: "[", count: 100) + "]", "the line is not JSON: nesting too deep"),
      (#"{"supported":tru,"processes":[]}"#, "the line is not JSON"),
      ("{\"supported\":true,\"processes\":[{\"pid\":1,\"bundleId\":\"a\u{01}\",\"path\":\"\",\"isRunningInput\":true}]}",
       "the line is not JSON: a raw control character"),
    ]
    for (line, message) in wrong {
      XCTAssertThrowsError(try Snapshot(line: line), line) { error in
        XCTAssertTrue("\(error)".hasPrefix(message), "\(line): \(error)")
      }
    }
  }

  func testInputChangesAreKeyedByPidAndPath() {
    func entry(_ pid: Int32, _ path: String, _ running: Bool) -> AudioProcess {
      AudioProcess(pid: pid, bundleId: "", path: path, isRunningInput: running)
    }
    let before = Snapshot(supported: true, processes: [entry(1, "/a", true), entry(2, "/b", true)])
    // Two entries of one process: running if either is.
    let after = Snapshot(
      supported: true, processes: [entry(1, "/a", false), entry(1, "/a", true), entry(2, "/c", true)])
    XCTAssertEqual(
      inputChanges(from: before, to: after), [.inputStarted(entry(2, "/c", true)), .inputStopped(entry(2, "/b", true))])
    XCTAssertEqual(inputChanges(from: nil, to: before), before.processes.map { .inputStarted($0) })
  }

  func testLinesAreCutAtLineFeedsWithABound() {
    let cases: [(chunks: [String], pieces: [LineSplitter.Piece])] = [
      (["ab", "c\nd", "e\n"], [.line(Array("abc".utf8)), .line(Array("de".utf8))]),
      (["a\nb\n\n"], [.line(Array("a".utf8)), .line(Array("b".utf8)), .line([])]),
      // Past the bound: reported once, skipped to its line feed, then on.
      (["12345", "678", "9\nok\n"], [.tooLong, .line(Array("ok".utf8))]),
      (["123456789\n"], [.tooLong]),
      (["12345678\n"], [.line(Array("12345678".utf8))]),
    ]
    for (chunks, expected) in cases {
      var splitter = LineSplitter(maxLineBytes: 8)
      XCTAssertEqual(chunks.flatMap { splitter.push(Array($0.utf8)) }, expected, "\(chunks)")
    }
  }
}

final class ReadmeTests: XCTestCase {
  // The README's snippets cannot be compiled here (SwiftUI is Apple's): the
  // census calls they make must be ones the compiled example makes too.
  func testTheReadmeUsesOnlyWhatTheExampleUses() throws {
    let readme = try String(contentsOf: Place.package.appendingPathComponent("README.md"), encoding: .utf8)
    let example = try String(
      contentsOf: Place.package.appendingPathComponent("Sources/census-watch/main.swift"), encoding: .utf8)
    let blocks = readme.components(separatedBy: "```swift\n").dropFirst().map { $0.components(separatedBy: "```")[0] }
    let calls = try NSRegularExpression(pattern: #"census\.(\w+)"#)
    var used = Set<String>()
    for block in blocks {
      let range = NSRange(block.startIndex..., in: block)
      for match in calls.matches(in: block, range: range) {
        used.insert(String(block[Range(match.range(at: 1), in: block)!]))
      }
    }
    XCTAssertEqual(used, ["changes", "stop"])
    for member in used { XCTAssertTrue(example.contains("census.\(member)("), member) }
  }
}
