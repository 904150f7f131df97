"""The reporter beside a process that holds many socket descriptors and opens
many PipeWire clients, a new such process every 2 s (each a new pid whose
descriptors the reporter has not seen), with a recorder running. Prints the
gaps between report lines and whether the recorder was in each; never fails
on speed. Usage:
    python3 bench/descriptors_bench.py BUILD_DIR [--sockets 19000]
        [--clients 100] [--reports 15] [--binary PATH]
"""

import argparse
import json
import os
import resource
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from audio_server import PrivateAudioServer  # noqa: E402
from reporter import Reporter  # noqa: E402


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--sockets", type=int, default=19000)
    parser.add_argument("--clients", type=int, default=100)
    parser.add_argument("--reports", type=int, default=15)
    parser.add_argument("--binary")
    args = parser.parse_args()
    binary = args.binary or os.path.join(args.build, "src", "audio-census")
    clients = os.path.join(args.build, "tests", "capture_client")
    # As many as the hard limit allows: raising it needs a privilege that a
    # sandbox may lack.
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    limit = hard if hard == resource.RLIM_INFINITY else min(hard, args.sockets + 1024)
    if limit != resource.RLIM_INFINITY and args.sockets + 512 > limit:
        sys.exit(f"descriptors_bench: the hard limit of {limit} descriptors is too low "
                 f"for --sockets {args.sockets}")

    def more_descriptors():
        resource.setrlimit(resource.RLIMIT_NOFILE, (limit, limit))

    server = PrivateAudioServer()
    stop = threading.Event()
    try:
        recorder = server.spawn(["pw-record", os.devnull])

        def renew():
            heavy = None
            while not stop.is_set():
                fresh = server.spawn([clients, "--sockets", str(args.sockets), "--connections",
                                      str(args.clients), "--stream", "node.target=0",
                                      "org.example.Heavy"], preexec_fn=more_descriptors)
                if heavy is not None:
                    server.stop_client(heavy)
                heavy = fresh
                stop.wait(2)
        renewer = threading.Thread(target=renew)
        renewer.start()
        time.sleep(3)
        reporter = Reporter(binary, env=server.env)
        try:
            times, seen = [], []
            for _ in range(args.reports):
                line, at = reporter.read_line(timeout=60)
                times.append(at)
                pids = [p["pid"] for p in json.loads(line)["processes"]]
                seen.append(recorder.pid in pids)
        finally:
            reporter.close()
        gaps = [b - a for a, b in zip(times, times[1:])]
        print(f"{args.sockets} sockets x {args.clients} clients, a new process every 2 s")
        print(f"  gap between lines: median {statistics.median(gaps):.3f} s, "
              f"max {max(gaps):.3f} s")
        print(f"  recorder listed in {sum(seen)} of {len(seen)} reports")
    finally:
        stop.set()
        if "renewer" in locals():
            renewer.join()
        server.stop()


if __name__ == "__main__":
    main()
