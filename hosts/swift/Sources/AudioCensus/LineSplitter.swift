// The reporter writes each line with one write, but a pipe may still hand
// it over in pieces, or several lines at once: lines are cut at each line
// feed, whatever the chunks. A line past the bound is reported and skipped up
// to its line feed, so that a runaway writer cannot grow the host's memory.

struct LineSplitter: Sendable {
  enum Piece: Equatable, Sendable {
    case line([UInt8])
    case tooLong
  }

  let maxLineBytes: Int
  private var pending: [UInt8] = []
  private var skipping = false

  init(maxLineBytes: Int) {
    self.maxLineBytes = max(1, maxLineBytes)
  }

  /// The lines and overlong lines that `chunk` completes.
  mutating func push(_ chunk: some Collection<UInt8>) -> [Piece] {
    var pieces: [Piece] = []
    var rest = chunk[...]
    while let feed = rest.firstIndex(of: 0x0A) {
      let part = rest[..<feed]
      if skipping {
        skipping = false
      } else if pending.count + part.count > maxLineBytes {
        pieces.append(.tooLong)
      } else {
        pieces.append(.line(pending + part))
      }
      pending = []
      rest = rest[rest.index(after: feed)...]
    }
    if !skipping {
      if pending.count + rest.count > maxLineBytes {
        pieces.append(.tooLong)
        pending = []
        skipping = true
      } else {
        pending.append(contentsOf: rest)
      }
    }
    return pieces
  }
}
