// How a census supervises its reporter; the defaults are the Node package's.

/// How a reporter that exits unexpectedly is started again.
public struct RestartPolicy: Equatable, Sendable {
  /// The first delay before a restart; it doubles after each unexpected exit.
  public var initialDelay: Duration
  /// The longest delay.
  public var maxDelay: Duration
  /// This many unexpected exits within `window` and the census gives up.
  public var maxExits: Int
  public var window: Duration

  /// Out-of-range values are brought into range: delays of at least 1 ms, a
  /// longest delay no shorter than the first, at least one exit.
  public init(
    initialDelay: Duration = .seconds(1), maxDelay: Duration = .seconds(30), maxExits: Int = 5,
    window: Duration = .seconds(60)
  ) {
    self.initialDelay = max(initialDelay, .milliseconds(1))
    self.maxDelay = max(maxDelay, self.initialDelay)
    self.maxExits = max(maxExits, 1)
    self.window = max(window, .milliseconds(1))
  }
}

public struct CensusOptions: Sendable {
  /// Restart after an unexpected exit; nil: the census gives up at the
  /// first one.
  public var restart: RestartPolicy?
  /// No line for this long: the reporter is killed and started again.
  public var staleAfter: Duration
  /// How long `stop()` waits after closing the reporter's input before it
  /// kills it.
  public var killAfter: Duration
  /// A longer line is an error, not memory.
  public var maxLineBytes: Int
  /// The reporter's environment; nil: the host's.
  public var environment: [String: String]?

  public init(
    restart: RestartPolicy? = RestartPolicy(), staleAfter: Duration = .milliseconds(6500),
    killAfter: Duration = .seconds(2), maxLineBytes: Int = 1 << 20,
    environment: [String: String]? = nil
  ) {
    self.restart = restart
    self.staleAfter = max(staleAfter, .milliseconds(1))
    self.killAfter = max(killAfter, .zero)
    self.maxLineBytes = max(maxLineBytes, 1)
    self.environment = environment
  }
}

/// Where a census is in its life.
public enum CensusState: String, Equatable, Sendable {
  /// A reporter was started and has written no line yet.
  case starting
  /// Its lines arrive.
  case running
  /// It exited unexpectedly and is started again after a delay; the last
  /// snapshot is kept meanwhile.
  case backoff
  /// The census ended on its own: too many exits, a binary that cannot
  /// start, or an exit with no restart policy. `restart()` starts it again.
  case gaveUp
  /// `stop()` was called: final.
  case stopped
}

/// What went wrong. The first three end a run; the rest are notices.
public enum CensusError: Error, Equatable, Sendable {
  /// The binary is missing or cannot be run; the census gives up.
  case cannotStart(String)
  /// Too many unexpected exits; the census gives up.
  case gaveUp(String)
  /// The reporter ended without `stop()`; `stderr` is its last line there.
  case exited(code: Int32?, signal: Int32?, stderr: String)
  /// A line of the wrong form, with what is wrong; the next good line is
  /// still delivered.
  case badLine(String)
  /// A line past `maxLineBytes`, skipped up to its line feed.
  case lineTooLong
  /// No line within `staleAfter`: the reporter is killed and started again.
  case stale
}
