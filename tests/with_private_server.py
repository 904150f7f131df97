#!/usr/bin/env python3
"""Runs a command beside a private PipeWire server of its own.

    with_private_server.py COMMAND [ARGS...]

The command gets the server's environment as one JSON object in
AUDIO_CENSUS_SERVER_ENV, and its exit status is this script's. The server
is stopped afterwards, whatever the command did.
"""

import json
import os
import subprocess
import sys

from audio_server import PrivateAudioServer


def main():
    if len(sys.argv) < 2:
        print("usage: with_private_server.py COMMAND [ARGS...]", file=sys.stderr)
        return 2
    server = PrivateAudioServer()
    try:
        env = dict(os.environ, AUDIO_CENSUS_SERVER_ENV=json.dumps(server.env))
        return subprocess.call(sys.argv[1:], env=env)
    finally:
        server.stop()


if __name__ == "__main__":
    sys.exit(main())
