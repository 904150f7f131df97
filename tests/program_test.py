"""The reporter as a host sees it: the real binary behind pipes."""

import json
import os
import shutil
import tempfile
import time
import unittest

from reporter import Reporter, sanitizer_options, status_kib

BINARY = os.environ["AUDIO_CENSUS"]
# Bounds on memory hold for the plain build, not under a sanitizer's runtime.
SANITIZED = os.environ.get("AUDIO_CENSUS_SANITIZED") == "1"
# Every report when no audio client can be seen: the runs below get a runtime
# folder of their own, so no audio server is in reach. Empty where the system
# itself is asked (macOS): then any line of the exact form.
EMPTY_LINE = os.environ["AUDIO_CENSUS_EMPTY_LINE"].encode() + b"\n"
FIXED = EMPTY_LINE != b"\n"


def check_line(test, line, expected=EMPTY_LINE):
    """`line` is `expected`, or, where no line is fixed, of the exact form."""
    if FIXED:
        test.assertEqual(line, expected)
        return
    test.assertTrue(line.endswith(b"\n") and line.count(b"\n") == 1, line)
    report = json.loads(line)
    test.assertEqual(list(report), ["supported", "processes"])
    test.assertIsInstance(report["supported"], bool)
    for entry in report["processes"]:
        test.assertEqual(list(entry), ["pid", "bundleId", "path", "isRunningInput"])


class HostProtocol(unittest.TestCase):
    def start(self, redirect=None, env_extra=None, **kwargs):
        """Starts the reporter; `redirect` is a shell redirection that bash
        applies just before it becomes the reporter."""
        runtime = tempfile.mkdtemp(prefix="census-test-")
        self.addCleanup(shutil.rmtree, runtime, ignore_errors=True)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "XDG_RUNTIME_DIR": runtime}
        env.update(sanitizer_options())
        env.update(env_extra or {})
        if redirect:
            reporter = Reporter("bash", env=env, args=("-c", f'exec "$0" {redirect}', BINARY))
        else:
            reporter = Reporter(BINARY, env=env, **kwargs)
        self.addCleanup(reporter.close)
        return reporter

    def test_first_line_at_once_then_every_two_seconds(self):
        r = self.start()
        first, t0 = r.read_line(timeout=1.5)
        self.assertLess(t0 - r.started, 1.0)
        check_line(self, first)
        json.loads(first)
        times = [t0]
        for _ in range(2):
            line, t = r.read_line(timeout=5)
            check_line(self, line, first)
            times.append(t)
        for earlier, later in zip(times, times[1:]):
            self.assertGreater(later - earlier, 1.5)
            self.assertLess(later - earlier, 3.5)
        r.proc.stdin.close()
        self.assertEqual(r.wait(5), 0)
        self.assertEqual(r.stderr(), b"")

    def test_input_text_changes_nothing(self):
        r = self.start()
        first, _ = r.read_line(timeout=1.5)
        r.proc.stdin.write(b"quit\nexit\n" + b"x" * 100000 + b"no line end")
        r.proc.stdin.flush()
        line, _ = r.read_line(timeout=5)
        check_line(self, line, first)
        self.assertIsNone(r.proc.poll())
        r.proc.stdin.close()
        self.assertEqual(r.wait(5), 0)
        self.assertEqual(r.buffer, b"")
        self.assertEqual(r.stderr(), b"")

    def test_input_without_line_ends_keeps_memory_flat(self):
        r = self.start()
        r.read_line(timeout=1.5)
        # Peak memory is read from /proc, where there is one.
        measured = os.path.isdir("/proc/self")
        before = status_kib(r.proc.pid, "VmHWM") if measured else 0
        chunk = b"x" * (1 << 20)
        for _ in range(256):  # 256 MiB, no line end anywhere
            r.proc.stdin.write(chunk)
        r.proc.stdin.flush()
        if measured and not SANITIZED:
            self.assertLess(status_kib(r.proc.pid, "VmHWM") - before, 256)
        self.assertIsNone(r.proc.poll())
        r.proc.stdin.close()
        self.assertEqual(r.wait(5), 0)
        self.assertEqual(r.stderr(), b"")

    def test_closing_input_mid_pause_ends_at_once_with_status_zero(self):
        r = self.start()
        r.read_line(timeout=1.5)
        time.sleep(0.7)  # well inside the pause
        closed = time.monotonic()
        r.proc.stdin.close()
        self.assertEqual(r.wait(5), 0)
        self.assertLess(time.monotonic() - closed, 0.5)
        self.assertEqual(r.stderr(), b"")

    def test_input_already_at_its_end(self):
        # No report at all, every time: the end is seen before the first.
        for _ in range(10):
            with open(os.devnull, "rb") as empty:
                r = self.start(stdin=empty)
                self.assertEqual(r.wait(2), 0)
            self.assertEqual(r.proc.stdout.read(), b"")
            self.assertEqual(r.stderr(), b"")
            r.close()

    def test_reader_going_away_ends_quietly(self):
        r = self.start()
        r.read_line(timeout=1.5)
        r.proc.stdout.close()
        # The next report finds no reader; stdin stays open all along.
        self.assertEqual(r.wait(6), 0)
        self.assertEqual(r.stderr(), b"")

    def test_started_with_a_standard_stream_closed(self):
        # No input at all: input at its end.
        r = self.start("0<&-")
        self.assertEqual(r.wait(2), 0)
        self.assertEqual(r.proc.stdout.read(), b"")
        self.assertEqual(r.stderr(), b"")
        r = self.start("1>&-")
        self.assertEqual(r.wait(2), 1)
        self.assertEqual(r.stderr(), b"audio-census: standard output is closed\n")
        # No standard error: reports as ever, and nothing of ours lands on 2.
        r = self.start("2>&-")
        line, _ = r.read_line(timeout=1.5)
        check_line(self, line)
        if os.path.isdir("/proc/self/fd"):
            self.assertEqual(os.readlink(f"/proc/{r.proc.pid}/fd/2"), os.devnull)
        r.proc.stdin.close()
        self.assertEqual(r.wait(5), 0)

    def test_library_logging_never_reaches_standard_error(self):
        r = self.start(env_extra={"PIPEWIRE_DEBUG": "5", "PIPEWIRE_LOG_SYSTEMD": "false"})
        for _ in range(2):
            check_line(self, r.read_line(timeout=5)[0])
        r.proc.stdin.close()
        self.assertEqual(r.wait(5), 0)
        self.assertEqual(r.stderr(), b"")

    def test_arguments_are_refused(self):
        r = self.start(args=("--verbose",))
        self.assertEqual(r.wait(2), 2)
        self.assertEqual(r.proc.stdout.read(), b"")
        self.assertIn(b"usage: audio-census", r.stderr())


if __name__ == "__main__":
    unittest.main()
