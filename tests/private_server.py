#!/usr/bin/env python3
"""A private PipeWire server for tests written in other languages.

Prints one JSON line with the server's environment, then takes commands on
standard input, one JSON array a line, and answers each with one JSON line:
  ["spawn", ARGS...]  starts a client of the server: {"pid": N}
  ["stop", PID]       stops a client it started: {"stopped": PID}
At the end of its input it stops the clients and the server, so a test that
dies takes its server with it.
"""

import json
import sys

from audio_server import PrivateAudioServer


def main():
    server = PrivateAudioServer(pulse="--pulse" in sys.argv[1:])
    try:
        clients = {}
        print(json.dumps({"env": server.env}), flush=True)
        for line in sys.stdin:
            command = json.loads(line)
            if command[0] == "spawn":
                proc = server.spawn(command[1:])
                clients[proc.pid] = proc
                print(json.dumps({"pid": proc.pid}), flush=True)
            elif command[0] == "stop":
                server.stop_client(clients.pop(command[1]))
                print(json.dumps({"stopped": command[1]}), flush=True)
            else:
                print(json.dumps({"error": f"unknown command {command[0]!r}"}), flush=True)
    finally:
        server.stop()


if __name__ == "__main__":
    main()
