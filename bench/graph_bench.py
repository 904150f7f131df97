"""The reporter against a private PipeWire server with a large graph: N
clients in processes of 50 connections each, either one streaming
connection per process beside idle ones, or every connection streaming.
Prints the median CPU per report over 10 reports; never fails on speed.
Usage:
    python3 bench/graph_bench.py BUILD_DIR [--clients 1000 2000] [--streaming 500 1000]
        [--binary PATH]
"""

import argparse
import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests"))
from audio_server import PrivateAudioServer  # noqa: E402
from reporter import Reporter  # noqa: E402
from process_bench import cpu_ns  # noqa: E402

PER_PROCESS = 50


def measure(binary, clients_binary, clients, streaming, reports=10):
    server = PrivateAudioServer(pulse=True)
    try:
        for _ in range(clients // PER_PROCESS):
            if streaming:
                args = ["--connections", str(PER_PROCESS)]
            else:
                args = ["--connections", "1", "--idle", str(PER_PROCESS - 1)]
            server.spawn([clients_binary, *args, ""])
            time.sleep(0.2)  # within the server's accept backlog
        server.spawn(["pw-record", os.devnull])
        server.spawn(["pw-play", server.silence()])
        time.sleep(3 + clients / 500)
        listing = subprocess.run(["pw-cli", "ls", "Client"], env=server.env,
                                 capture_output=True, text=True).stdout
        on_server = listing.count("PipeWire:Interface:Client")
        r = Reporter(binary, env=server.env)
        try:
            for _ in range(3):  # past connecting and the first binds
                r.read_report(timeout=10)
            per_report = []
            before = cpu_ns(r.proc.pid)
            for _ in range(reports):
                report = r.read_report(timeout=10)
                now = cpu_ns(r.proc.pid)
                per_report.append((now - before) / 1e6)
                before = now
            return on_server, len(report["processes"]), statistics.median(per_report)
        finally:
            r.close()
    finally:
        server.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--clients", type=int, nargs="*", default=[1000, 2000])
    parser.add_argument("--streaming", type=int, nargs="*", default=[500, 1000])
    parser.add_argument("--binary", help="another reporter to measure (default: the build's)")
    args = parser.parse_args()
    binary = args.binary or os.path.join(args.build, "src", "audio-census")
    clients_binary = os.path.join(args.build, "tests", "capture_client")
    print(f"{'graph':<44}{'clients':>9}{'entries':>9}{'ms/report':>11}")
    for streaming, sizes in ((False, args.clients), (True, args.streaming)):
        for n in sizes:
            on_server, entries, ms = measure(binary, clients_binary, n, streaming)
            kind = "all streaming" if streaming else "one streaming per 50"
            print(f"{f'{n} clients, {kind}':<44}{on_server:>9}{entries:>9}{ms:>11.3f}")


if __name__ == "__main__":
    main()
