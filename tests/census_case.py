"""The reporter against a private PipeWire server: what the tests share."""

import os
import time
import unittest

from audio_server import PrivateAudioServer
from reporter import Reporter

BINARY = os.environ["AUDIO_CENSUS"]


def entry(report, pid):
    return next((p for p in report["processes"] if p["pid"] == pid), None)


class CensusOnPipeWire(unittest.TestCase):
    pulse = False

    def setUp(self):
        self.server = PrivateAudioServer(pulse=self.pulse)
        self.addCleanup(self.server.stop)
        self.reporter = Reporter(BINARY, env=self.server.env)
        self.addCleanup(self.reporter.close)

    def tearDown(self):
        self.assertIsNone(self.reporter.proc.poll(), "the reporter died")
        self.reporter.proc.stdin.close()
        self.assertEqual(self.reporter.wait(5), 0)
        self.assertEqual(self.reporter.stderr(), b"")

    def report_where(self, holds, timeout=15):
        """Reads reports until one satisfies `holds`; returns it."""
        deadline = time.monotonic() + timeout
        report = None
        while time.monotonic() < deadline:
            report = self.reporter.read_report(timeout=5)
            self.assertTrue(report["supported"])
            if holds(report):
                return report
        self.fail(f"no report within {timeout} s satisfied the test; last: {report}\n"
                  + self.server.log_tails())

    def entry_when(self, pid, holds=lambda e: True):
        report = self.report_where(lambda r: entry(r, pid) is not None and holds(entry(r, pid)))
        return entry(report, pid)

    def record(self, *properties, target=None):
        args = ["pw-record"]
        for prop in properties:
            args += ["-P", prop]
        if target:
            args += ["--target", target]
        return self.server.spawn(args + [os.devnull])
