"""A started reporter seen from the host's side of its pipes."""

import json
import os
import select
import subprocess
import time


def sanitizer_options():
    """The sanitizer settings of the test run, for the processes it starts."""
    return {k: v for k, v in os.environ.items()
            if k in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS")}


def status_kib(pid, field):
    """A memory figure of /proc/PID/status (VmRSS, VmHWM, ...), in KiB."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {field} for {pid}")


class LineReader:
    """Collects bytes from a pipe up to each line feed, with a deadline."""

    def __init__(self, fd):
        self.fd = fd
        self.buffer = b""

    def read_line(self, timeout):
        """Returns (line with its line feed, time it was complete)."""
        deadline = time.monotonic() + timeout
        while b"\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no line within {timeout} s")
            ready, _, _ = select.select([self.fd], [], [], left)
            if ready:
                chunk = os.read(self.fd, 65536)
                if not chunk:
                    raise AssertionError("the pipe ended")
                self.buffer += chunk
        line, _, self.buffer = self.buffer.partition(b"\n")
        return line + b"\n", time.monotonic()


class Reporter:
    """One started reporter with its three pipes."""

    def __init__(self, binary, env, stdin=subprocess.PIPE, args=()):
        self.proc = subprocess.Popen(
            [binary, *args],
            stdin=stdin,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=env,
        )
        self.started = time.monotonic()
        self.lines = LineReader(self.proc.stdout.fileno())

    @property
    def buffer(self):
        """What arrived after the last whole line."""
        return self.lines.buffer

    def read_line(self, timeout):
        """Collects bytes up to the next line feed; returns (line, time)."""
        return self.lines.read_line(timeout)

    def read_report(self, timeout):
        """The next line, parsed."""
        line, _ = self.read_line(timeout)
        return json.loads(line)

    def wait(self, timeout):
        return self.proc.wait(timeout=timeout)

    def stderr(self):
        return self.proc.stderr.read()

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()
