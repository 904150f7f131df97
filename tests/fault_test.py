"""Faults and hostile input against a real private PipeWire server: the
reporter never dies, never writes a broken line, and its memory stays flat."""

import json
import os
import shutil
import signal
import time
import unittest

from census_case import CensusOnPipeWire, entry
from reporter import status_kib

# Bounds on memory hold for the plain build, not under a sanitizer's runtime.
SANITIZED = os.environ.get("AUDIO_CENSUS_SANITIZED") == "1"
EMPTY = b'{"supported":true,"processes":[]}\n'


class Faults(CensusOnPipeWire):
    def test_server_killed_and_restarted_ten_times(self):
        sizes = []
        for cycle in range(10):
            rec = self.server.spawn(["pw-record", os.devnull])
            self.report_where(lambda r: entry(r, rec.pid) and entry(r, rec.pid)["isRunningInput"])
            sizes.append(status_kib(self.reporter.proc.pid, "VmRSS"))
            self.server.kill()
            self.report_where(lambda r: r["processes"] == [])
            self.server.clients.remove(rec)
            rec.wait(10)
            if cycle < 9:
                self.server.start()
        # Connections come and go; what each one held must go with it.
        if not SANITIZED:
            self.assertLess(sizes[-1] - sizes[1], 1024, sizes)

    def test_server_stopped_for_ten_seconds(self):
        rec = self.server.spawn(["pw-record", os.devnull])
        self.report_where(lambda r: entry(r, rec.pid))
        pid = self.server.daemon_pid("pipewire")
        os.kill(pid, signal.SIGSTOP)
        try:
            stopped = time.monotonic()
            times = []
            while time.monotonic() - stopped < 10:
                line, t = self.reporter.read_line(timeout=5)
                times.append(t)
            self.assertGreaterEqual(len(times), 4)
            self.assertEqual(line, EMPTY)
            for earlier, later in zip(times, times[1:]):
                self.assertLess(later - earlier, 3.5)
        finally:
            os.kill(pid, signal.SIGCONT)
        self.report_where(lambda r: entry(r, rec.pid))

    def test_hostile_path_and_app_id_stay_one_valid_line(self):
        # A directory name with every kind of trouble, invalid UTF-8 included.
        weird = os.path.join(self.server.root, b'q"b\\s\nn\tt \xc3\xa9 \xff end'.decode(
            "utf-8", "surrogateescape")).encode("utf-8", "surrogateescape")
        os.mkdir(weird)
        recorder = os.path.join(weird, b"capture-client")
        shutil.copy(os.environ["CAPTURE_CLIENT"], recorder)
        rec = self.server.spawn([recorder, b'a"b\\c\nd\te \xc3\xa9 \xff\xfe z'])
        report = self.report_where(lambda r: entry(r, rec.pid))
        for _ in range(3):
            line, _ = self.reporter.read_line(timeout=5)
            self.assertEqual(line.count(b"\n"), 1)
            self.assertFalse(any(b < 0x20 for b in line[:-1]), line)
            report = json.loads(line.decode("utf-8", "strict"))
            found = entry(report, rec.pid)
            self.assertEqual(found["path"], recorder.decode("utf-8", "replace"))
            self.assertEqual(found["bundleId"], "a\"b\\c\nd\te \u00e9 \ufffd\ufffd z")
            self.assertTrue(found["isRunningInput"])


if __name__ == "__main__":
    unittest.main()
