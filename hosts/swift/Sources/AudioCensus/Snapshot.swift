// The two records of a report line, and the line's exact form.

/// One process the audio system lists as an audio client.
public struct AudioProcess: Codable, Equatable, Hashable, Sendable {
  /// The process id; on macOS two entries may share one.
  public var pid: Int32
  /// The application identifier; "" when there is none. The client chooses
  /// it, except in a sandbox: it proves nothing.
  public var bundleId: String
  /// The executable's path; "" when it cannot be read.
  public var path: String
  /// Whether the process ran audio input since the last line.
  public var isRunningInput: Bool

  public init(pid: Int32, bundleId: String, path: String, isRunningInput: Bool) {
    self.pid = pid
    self.bundleId = bundleId
    self.path = path
    self.isRunningInput = isRunningInput
  }
}

/// One report line.
public struct Snapshot: Codable, Equatable, Sendable {
  /// Whether the system offers the list of audio processes at all.
  public var supported: Bool
  /// The audio clients, in the audio system's order; empty when unsupported.
  public var processes: [AudioProcess]

  public init(supported: Bool, processes: [AudioProcess]) {
    self.supported = supported
    self.processes = processes
  }

  /// Reads one line (without its line feed) of exactly the line's form:
  /// every member present, in order, of its type, and nothing else.
  public init(line: String) throws(SnapshotFormError) {
    let value: JSONValue
    do {
      value = try parseJSON(line)
    } catch {
      throw SnapshotFormError("the line is not JSON: \(error.message)")
    }
    try self.init(json: value)
  }

  init(json value: JSONValue) throws(SnapshotFormError) {
    guard case .object(let members) = value else { throw SnapshotFormError("the line is not a JSON object") }
    let names = members.map(\.0)
    guard names == ["supported", "processes"] else {
      throw SnapshotFormError("the line has members \(names), not [\"supported\", \"processes\"]")
    }
    guard case .bool(let supported) = members[0].1 else { throw SnapshotFormError("\"supported\" is not a boolean") }
    guard case .array(let items) = members[1].1 else { throw SnapshotFormError("\"processes\" is not an array") }
    guard supported || items.isEmpty else {
      throw SnapshotFormError("\"processes\" is not empty although \"supported\" is false")
    }
    var processes: [AudioProcess] = []
    for (index, item) in items.enumerated() {
      do {
        processes.append(try AudioProcess(json: item))
      } catch {
        throw SnapshotFormError("process \(index) \(error.message)")
      }
    }
    self.init(supported: supported, processes: processes)
  }
}

extension AudioProcess {
  init(json value: JSONValue) throws(SnapshotFormError) {
    guard case .object(let members) = value else { throw SnapshotFormError("is not an object") }
    let names = members.map(\.0)
    guard names == ["pid", "bundleId", "path", "isRunningInput"] else {
      throw SnapshotFormError("has members \(names), not [\"pid\", \"bundleId\", \"path\", \"isRunningInput\"]")
    }
    // Only a plain integer: no fraction, no exponent, within 32 bits.
    guard case .number(let text) = members[0].1, let pid = Int32(text) else {
      throw SnapshotFormError("has a pid that is not a signed 32-bit integer")
    }
    guard case .string(let bundleId) = members[1].1 else { throw SnapshotFormError("has a bundleId that is not a string") }
    guard case .string(let path) = members[2].1 else { throw SnapshotFormError("has a path that is not a string") }
    guard case .bool(let running) = members[3].1 else {
      throw SnapshotFormError("has an isRunningInput that is not a boolean")
    }
    self.init(pid: pid, bundleId: bundleId, path: path, isRunningInput: running)
  }
}

/// What is wrong with a line.
public struct SnapshotFormError: Error, Equatable, Sendable, CustomStringConvertible {
  public let message: String
  init(_ message: String) { self.message = message }
  public var description: String { message }
}

/// A process that started or stopped running audio input between two
/// snapshots.
public enum InputChange: Equatable, Sendable {
  case inputStarted(AudioProcess)
  case inputStopped(AudioProcess)
}

/// The processes that started and stopped running input from `before` (nil:
/// nothing ran) to `after`. Entries with the same pid and path are one
/// process, running input if any of them is.
public func inputChanges(from before: Snapshot?, to after: Snapshot) -> [InputChange] {
  struct Key: Hashable {
    let pid: Int32
    let path: String
  }
  func running(_ snapshot: Snapshot?) -> [(Key, AudioProcess)] {
    var seen = Set<Key>()
    var list: [(Key, AudioProcess)] = []
    for entry in snapshot?.processes ?? [] where entry.isRunningInput {
      let key = Key(pid: entry.pid, path: entry.path)
      if seen.insert(key).inserted { list.append((key, entry)) }
    }
    return list
  }
  let was = running(before)
  let now = running(after)
  let wasKeys = Set(was.map(\.0))
  let nowKeys = Set(now.map(\.0))
  return now.filter { !wasKeys.contains($0.0) }.map { .inputStarted($0.1) }
    + was.filter { !nowKeys.contains($0.0) }.map { .inputStopped($0.1) }
}
