'use strict';

// The reporter writes each line with one write, but a pipe may still hand
// it over in pieces, or several lines at once: lines are cut at each line
// feed, whatever the chunks. A line past the bound is reported and skipped
// up to its line feed, so that a runaway writer cannot grow the host's memory.

const DEFAULT_MAX_LINE_BYTES = 1024 * 1024;

class LineSplitter {
  /**
   * @param {(line: Buffer) => void} onLine  each line, without its line feed
   * @param {() => void} onTooLong  a line past the bound, once per line
   */
  constructor(onLine, onTooLong, maxLineBytes = DEFAULT_MAX_LINE_BYTES) {
    this.onLine = onLine;
    this.onTooLong = onTooLong;
    this.maxLineBytes = maxLineBytes;
    this.pieces = [];
    this.pending = 0; // bytes held in pieces
    this.skipping = false; // inside a line already reported as too long
  }

  /** @param {Buffer} chunk */
  push(chunk) {
    let start = 0;
    for (;;) {
      const end = chunk.indexOf(0x0a, start);
      if (end === -1) break;
      this.finish(chunk.subarray(start, end));
      start = end + 1;
    }
    this.hold(chunk.subarray(start));
  }

  finish(tail) {
    if (this.skipping) {
      this.skipping = false;
    } else if (this.pending + tail.length > this.maxLineBytes) {
      this.onTooLong();
    } else if (this.pending === 0) {
      this.onLine(Buffer.from(tail));
    } else {
      this.pieces.push(tail);
      this.onLine(Buffer.concat(this.pieces));
    }
    this.pieces = [];
    this.pending = 0;
  }

  hold(rest) {
    if (rest.length === 0 || this.skipping) return;
    if (this.pending + rest.length > this.maxLineBytes) {
      // Said once, as soon as it is known, not when (or if) the line ends.
      this.onTooLong();
      this.skipping = true;
      this.pieces = [];
      this.pending = 0;
      return;
    }
    // A copy: the stream may reuse the chunk's memory.
    this.pieces.push(Buffer.from(rest));
    this.pending += rest.length;
  }

  /** Drops a partial line, as when the writer is gone. */
  reset() {
    this.pieces = [];
    this.pending = 0;
    this.skipping = false;
  }
}

module.exports = { LineSplitter, DEFAULT_MAX_LINE_BYTES };
