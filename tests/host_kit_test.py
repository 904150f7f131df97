"""The host integration kit: the schema against real lines, and the example
host against the real binary and a private PipeWire server."""

import json
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

import jsonschema

from audio_server import PrivateAudioServer
from reporter import LineReader, Reporter

BINARY = os.environ["AUDIO_CENSUS"]
ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
with open(os.path.join(ROOT, "schema", "snapshot.schema.json")) as f:
    SCHEMA = json.load(f)
VALIDATOR = jsonschema.Draft202012Validator(SCHEMA)
# The example hosts, each the way a user runs it; node only where it is.
HOSTS = [("python", [sys.executable, os.path.join(ROOT, "examples", "host.py")])]
if shutil.which("node"):
    HOSTS.append(("node", ["node", os.path.join(ROOT, "examples", "host.js")]))

# The form's cases, shared with the Node package's own check of the line.
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "snapshot_cases.json")) as f:
    CASES = json.load(f)


class Schema(unittest.TestCase):
    def test_schema_is_valid_2020_12(self):
        jsonschema.Draft202012Validator.check_schema(SCHEMA)

    def test_admits_exactly_the_form(self):
        for case in CASES:
            self.assertEqual(VALIDATOR.is_valid(case["instance"]), case["valid"], case["name"])


class LiveLines(unittest.TestCase):
    def test_lines_from_a_real_server_are_valid(self):
        server = PrivateAudioServer(pulse=True)
        self.addCleanup(server.stop)
        server.spawn(["pw-record", "-P", '{ application.id = "org.example.Recorder" }', os.devnull])
        server.spawn(["pw-play", server.silence()])
        server.spawn(["parecord", os.devnull])
        # An app id that needs every kind of escaping.
        server.spawn(["pw-record", "-P", '{ application.id = "q\\"b\\\\s/t\\tz\\u00e9" }',
                      os.devnull])
        reporter = Reporter(BINARY, env=server.env)
        self.addCleanup(reporter.close)
        seen = 0
        deadline = time.monotonic() + 20
        while seen < 4 and time.monotonic() < deadline:
            line, _ = reporter.read_line(timeout=5)
            report = json.loads(line)
            errors = [e.message for e in VALIDATOR.iter_errors(report)]
            self.assertEqual(errors, [], line)
            if len(report["processes"]) == 4:
                seen += 1
                self.assertIn('q"b\\s/t\tz\u00e9', {p["bundleId"] for p in report["processes"]})
        self.assertEqual(seen, 4, "the four clients never showed together")
        reporter.proc.stdin.close()
        self.assertEqual(reporter.wait(5), 0)


class ExampleHost(unittest.TestCase):
    def test_prints_transitions_and_leaves_nothing_behind(self):
        if len(HOSTS) == 1:
            print("examples/host.js skipped: no node on PATH", file=sys.stderr)
        for name, command in HOSTS:
            with self.subTest(name):
                self.check_host(command)

    def check_host(self, command):
        server = PrivateAudioServer()
        self.addCleanup(server.stop)
        host = subprocess.Popen([*command, BINARY], env=server.env,
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, start_new_session=True)
        self.addCleanup(lambda: host.poll() is None and (host.kill(), host.wait()))
        children = []
        deadline = time.monotonic() + 10
        while not children and time.monotonic() < deadline:
            time.sleep(0.1)
            children = open(f"/proc/{host.pid}/task/{host.pid}/children").read().split()
        self.assertEqual(len(children), 1)
        reporter_pid = int(children[0])
        out = LineReader(host.stdout.fileno())

        rec = server.spawn(["pw-record", "-P", '{ application.id = "org.example.Recorder" }',
                            os.devnull])
        self.assertEqual(out.read_line(15)[0].decode(),
                         f"pid {rec.pid} org.example.Recorder started audio input\n")
        server.stop_client(rec)
        self.assertEqual(out.read_line(10)[0].decode(),
                         f"pid {rec.pid} org.example.Recorder stopped audio input\n")

        host.send_signal(signal.SIGINT)  # what Ctrl-C sends
        self.assertEqual(host.wait(10), 0)
        self.assertEqual(host.stdout.read(), b"")
        self.assertEqual(host.stderr.read(), b"audio-census exited with status 0\n")
        self.assertFalse(os.path.exists(f"/proc/{reporter_pid}"), "the reporter is still there")
        host.stdout.close()
        host.stderr.close()


if __name__ == "__main__":
    unittest.main()
