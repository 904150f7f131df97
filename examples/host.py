#!/usr/bin/env python3
"""An example host for audio-census, standard library only.

Starts the reporter, keeps its standard input open, and prints a line
whenever a process starts or stops running audio input:

    pid 4242 org.example.Recorder started audio input

Ctrl-C closes the reporter's standard input, which ends it with status 0.

Usage: examples/host.py [PATH_TO_AUDIO_CENSUS]
"""

import json
import os
import signal
import subprocess
import sys


def name_of(process):
    return process["bundleId"] or os.path.basename(process["path"]) or "(unknown)"


def running_input(report):
    """The entries running audio input, keyed by what tells them apart."""
    return {(p["pid"], p["bundleId"], p["path"]): p
            for p in report["processes"] if p["isRunningInput"]}


def main():
    binary = sys.argv[1] if len(sys.argv) > 1 else "audio-census"
    # A group of its own keeps the terminal's Ctrl-C away from the reporter:
    # it is ended by its input closing, not by a signal.
    reporter = subprocess.Popen([binary], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                process_group=0)

    def stop(_signum, _frame):
        raise KeyboardInterrupt

    signal.signal(signal.SIGTERM, stop)
    before = {}
    try:
        for line in reporter.stdout:  # whole lines, up to each line feed
            report = json.loads(line)
            now = running_input(report)
            for key in now.keys() - before.keys():
                print(f"pid {key[0]} {name_of(now[key])} started audio input", flush=True)
            for key in before.keys() - now.keys():
                print(f"pid {key[0]} {name_of(before[key])} stopped audio input", flush=True)
            before = now
    except KeyboardInterrupt:
        pass
    finally:
        reporter.stdin.close()
        status = reporter.wait()
    print(f"audio-census exited with status {status}", file=sys.stderr)
    return 0 if status == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
