// A reporter's output streams, read on a thread of their own with read(2):
// FileHandle's async readers are Darwin-only, and a blocking read must not
// hold a task of the cooperative pool.

import Foundation

#if canImport(Glibc)
  import Glibc
#elseif canImport(Darwin)
  import Darwin
#endif

/// What one run of a reporter does, in the order it happens on each stream.
enum RunEvent: Sendable {
  case line([UInt8])
  case lineTooLong
  case stderr([UInt8])
  /// Both its output streams have ended.
  case outputClosed
  /// It exited with a status, or was killed by a signal.
  case exited(code: Int32?, signal: Int32?)
}

/// Reads `stdout` (cut into lines) and `stderr` until both end, on a new
/// thread, and tells `events` what came. The descriptors stay open: their
/// owner closes them after `outputClosed`.
func readOutput(
  stdout: Int32, stderr: Int32, maxLineBytes: Int, events: AsyncStream<RunEvent>.Continuation
) {
  let thread = Thread {
    var splitter = LineSplitter(maxLineBytes: maxLineBytes)
    var fds = [pollfd(fd: stdout, events: Int16(POLLIN), revents: 0),
               pollfd(fd: stderr, events: Int16(POLLIN), revents: 0)]
    var open = 2
    var buffer = [UInt8](repeating: 0, count: 65536)
    while open > 0 {
      if poll(&fds, nfds_t(fds.count), -1) < 0 {
        if errno == EINTR { continue }
        break
      }
      for i in fds.indices where fds[i].fd >= 0 && fds[i].revents != 0 {
        let count = buffer.withUnsafeMutableBytes { read(fds[i].fd, $0.baseAddress, $0.count) }
        if count < 0, errno == EINTR || errno == EAGAIN { continue }
        if count <= 0 {
          fds[i].fd = -1  // poll skips it from now on
          open -= 1
          continue
        }
        let chunk = buffer[0..<count]
        if i == 0 {
          for piece in splitter.push(chunk) {
            switch piece {
            case .line(let bytes): events.yield(.line(bytes))
            case .tooLong: events.yield(.lineTooLong)
            }
          }
        } else {
          events.yield(.stderr(Array(chunk)))
        }
      }
    }
    events.yield(.outputClosed)
  }
  thread.stackSize = 256 * 1024
  thread.start()
}
