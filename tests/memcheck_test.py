"""Valgrind's memcheck over 50 reports against a private PipeWire server."""

import json
import os
import shlex
import subprocess
import time
import unittest

from audio_server import PrivateAudioServer

SOAK = os.environ["CENSUS_SOAK"]
MEMCHECK = shlex.split(os.environ["MEMCHECK"])


class MemcheckOnPipeWire(unittest.TestCase):
    def test_fifty_reports_without_a_leak_or_an_error(self):
        server = PrivateAudioServer()
        self.addCleanup(server.stop)
        rec = server.spawn(["pw-record", "-P", '{ application.id = "org.example.Recorder" }',
                            os.devnull])
        play = server.spawn(["pw-play", server.silence()])
        time.sleep(1.5)
        run = subprocess.run(MEMCHECK + [SOAK, "system", "50"], env=server.env,
                             capture_output=True, timeout=240)
        self.assertEqual(run.returncode, 0, run.stderr.decode(errors="replace")[-4000:])
        lines = run.stdout.splitlines()
        self.assertEqual(len(lines), 50)
        pids = {p["pid"] for p in json.loads(lines[-1])["processes"]}
        self.assertEqual(pids, {rec.pid, play.pid})


if __name__ == "__main__":
    unittest.main()
