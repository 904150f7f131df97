"""Shows the reporter against a private audio server with a recorder and a
player, for a few reports, then stops everything it started."""

import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from audio_server import PrivateAudioServer  # noqa: E402

REPORTS = 4


def main():
    binary = sys.argv[1]
    server = PrivateAudioServer()
    try:
        recorder = server.spawn(["pw-record", "-P", '{ application.id = "org.example.Recorder" }',
                                 os.devnull])
        player = server.spawn(["pw-play", server.silence()])
        print(f"recorder: pw-record, pid {recorder.pid}; player: pw-play, pid {player.pid}",
              file=sys.stderr)
        time.sleep(1)  # let the session manager link both
        reporter = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=sys.stdout,
                                    env=server.env)
        time.sleep(2 * (REPORTS - 1) + 1)
        reporter.stdin.close()
        status = reporter.wait(timeout=5)
        print(f"reporter exited with status {status} after its input closed", file=sys.stderr)
        return status
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
