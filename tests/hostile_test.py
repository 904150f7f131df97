"""A hostile world around a real private PipeWire server: clients that churn
or choose giant ids, a server that speaks garbage, exhausted resources. The
reporter keeps listing the recorder, keeps its cadence, or ends with status 1
and one line that names the cause; never a signal, never other text."""

import json
import os
import socket
import subprocess
import threading
import time
import unittest

from audio_server import PrivateAudioServer
from census_case import CensusOnPipeWire, entry
from reporter import LineReader, Reporter

BINARY = os.environ["AUDIO_CENSUS"]
CAPTURE_CLIENT = os.environ["CAPTURE_CLIENT"]
CHURN_CLIENT = os.environ["CHURN_CLIENT"]
SANITIZED = os.environ.get("AUDIO_CENSUS_SANITIZED") == "1"


def running(e):
    return e["isRunningInput"]


class Load(CensusOnPipeWire):
    def test_recorder_stays_listed_through_client_churn(self):
        rec = self.record()
        self.entry_when(rec.pid, running)
        for _ in range(3):
            self.server.spawn([CHURN_CLIENT, "60"])
        time.sleep(1)
        misses = 0
        for _ in range(10):
            if entry(self.reporter.read_report(timeout=5), rec.pid) is None:
                misses += 1
        self.assertLessEqual(misses, 1)

    def test_giant_app_ids_keep_lines_small_and_the_cadence(self):
        rec = self.record()
        giants = [self.server.spawn([CAPTURE_CLIENT, "--repeat", str(1 << 20), "a"])
                  for _ in range(30)]
        self.report_where(lambda r: all(entry(r, p.pid) for p in giants + [rec]), timeout=30)
        times = []
        for _ in range(3):
            line, t = self.reporter.read_line(timeout=5)
            times.append(t)
            self.assertLess(len(line), 64 * 1024)
        for earlier, later in zip(times, times[1:]):
            self.assertLess(later - earlier, 3.5)
        report = json.loads(line)
        for proc in giants:
            self.assertEqual(entry(report, proc.pid)["bundleId"], "a" * 1024)


class GarbageServer(unittest.TestCase):
    """Whatever answers on the server's socket first speaks garbage."""

    def setUp(self):
        self.server = PrivateAudioServer()
        self.addCleanup(self.server.stop)
        self.server.kill()
        self.path = os.path.join(self.server.runtime, "pipewire-0")
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(self.path)
        self.listener.listen(16)
        self.accepted = []
        self.stopping = False
        threading.Thread(target=self.speak_garbage, daemon=True).start()

    def speak_garbage(self):
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            self.accepted.append(conn)
            # A message for the core with a body that is no valid pod, then
            # noise.
            conn.sendall(b"\0\0\0\0\x08\0\0\0\x01\0\0\0\0\0\0\0" + b"\xde\xad\xbe\xef" * 2
                         + os.urandom(256))

    def stop_garbage(self):
        self.stopping = True
        self.listener.close()
        for conn in self.accepted:
            conn.close()
        os.unlink(self.path)

    def test_reconnects_to_the_real_server_once_it_is_back(self):
        reporter = Reporter(BINARY, env=self.server.env)
        self.addCleanup(reporter.close)
        for _ in range(3):
            self.assertEqual(reporter.read_report(timeout=5)["processes"], [])
        self.assertGreater(len(self.accepted), 0, "the reporter never connected")
        self.stop_garbage()
        self.server.start()
        rec = self.server.spawn(["pw-record", os.devnull])
        time.sleep(1)  # let the session manager link it
        reports = [reporter.read_report(timeout=5) for _ in range(2)]
        self.assertTrue(any(entry(r, rec.pid) for r in reports), reports)
        reporter.proc.stdin.close()
        self.assertEqual(reporter.wait(5), 0)
        self.assertEqual(reporter.stderr(), b"")


# A sanitizer's runtime needs descriptors and address space of its own, and
# misreports when it cannot have them: the limits are for the plain build.
@unittest.skipIf(SANITIZED, "resource limits are for the plain build")
class ResourceLimits(CensusOnPipeWire):
    """With a recorder running, under each limit the reporter lists it or ends
    with status 1 and one line naming the cause."""

    # Below 4 descriptors the dynamic loader cannot even load the program.
    LIMITS = ([("-n", n) for n in (4, 5, 6, 8, 10, 12, 16, 32, 1024)]
              + [("-v", kib) for kib in (4000, 8000, 12000, 16000, 20000, 24000,
                                         32000, 65536)])

    def test_every_limit(self):
        rec = self.record()
        self.entry_when(rec.pid, running)
        started = []
        for flag, value in self.LIMITS:
            proc = subprocess.Popen(
                ["bash", "-c", f'ulimit {flag} {value} && exec "$0"', BINARY],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=self.server.env)
            started.append((f"ulimit {flag} {value}", proc, LineReader(proc.stdout.fileno())))
        time.sleep(2.5)  # two reports
        for name, proc, lines in started:
            with self.subTest(name):
                proc.stdin.close()
                status = proc.wait(timeout=10)
                out = lines.buffer + proc.stdout.read()
                err = proc.stderr.read()
                proc.stdout.close()
                proc.stderr.close()
                self.assertIn(status, (0, 1), err)
                if status == 0:
                    self.assertEqual(err, b"")
                    reports = [json.loads(line) for line in out.splitlines()]
                    self.assertTrue(reports, "no report")
                    self.assertTrue(entry(reports[-1], rec.pid), reports[-1])
                else:
                    self.assertRegex(err, rb"\Aaudio-census: [^\n]+\n\Z")


if __name__ == "__main__":
    unittest.main()
