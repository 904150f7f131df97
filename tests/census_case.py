"""The reporter against a private PipeWire server: what the tests share."""

import os
import subprocess
import time
import unittest

from audio_server import PrivateAudioServer
from reporter import Reporter

BINARY = os.environ["AUDIO_CENSUS"]
APP_ID = "org.example.Sandboxed"


def can_run(args):
    return subprocess.run(args, capture_output=True).returncode == 0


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

    def sandbox(self, args, env=()):
        """`args` in a bubblewrap sandbox with a pid namespace of its own and
        a /.flatpak-info that names APP_ID, with the (name, value) pairs of
        `env` set."""
        info = os.path.join(self.server.root, "flatpak-info")
        with open(info, "w") as f:
            f.write(f"[Application]\nname={APP_ID}\n")
        box = ["bwrap", "--unshare-pid", "--die-with-parent",
               "--ro-bind", "/usr", "/usr", "--ro-bind", "/etc", "/etc"]
        for name in ("bin", "lib", "lib64", "sbin"):
            if os.path.islink(f"/{name}"):
                box += ["--symlink", os.readlink(f"/{name}"), f"/{name}"]
        box += ["--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp",
                "--bind", self.server.runtime, self.server.runtime,
                "--ro-bind", os.path.dirname(args[0]), os.path.dirname(args[0]),
                "--ro-bind", info, "/.flatpak-info"]
        for name, value in env:
            box += ["--setenv", name, value]
        return box + ["--"] + args

    def record(self, *properties, target=None):
        args = ["pw-record"]
        for prop in properties:
            args += ["-P", prop]
        if target:
            args += ["--target", target]
        return self.server.spawn(args + [os.devnull])
