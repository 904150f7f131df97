"""The whole reporter against a private PipeWire server with a recorder and a
player, side by side with what a host would run instead (pw-dump).

Prints figures; never fails on speed. Usage:
    python3 bench/process_bench.py BUILD_DIR [--idle-seconds 60] [--starts 20]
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
from reporter import Reporter, status_kib  # noqa: E402


def cpu_ns(pid):
    """CPU time of every thread of `pid` so far, in nanoseconds."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        with open(f"/proc/{pid}/task/{task}/schedstat") as f:
            total += int(f.read().split()[0])
    return total


def run_rusage(args, env):
    """Runs a command to its end; returns (wall seconds, CPU seconds)."""
    start = time.monotonic()
    proc = subprocess.Popen(args, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)
    return time.monotonic() - start, usage.ru_utime + usage.ru_stime


def median_ms(values):
    return statistics.median(values) * 1000


def report_cpu(binary, env, reports):
    r = Reporter(binary, env=env)
    try:
        r.read_line(timeout=5)
        r.read_line(timeout=5)  # past connecting and the first binds
        before = cpu_ns(r.proc.pid)
        for _ in range(reports):
            r.read_line(timeout=5)
        after = cpu_ns(r.proc.pid)
        rss = status_kib(r.proc.pid, "VmHWM")
        r.proc.stdin.close()
        r.wait(5)
        return (after - before) / reports / 1e9, rss
    finally:
        r.close()


def first_line_and_exit(binary, env, starts):
    first, exits = [], []
    for _ in range(starts):
        r = Reporter(binary, env=env)
        try:
            _, t = r.read_line(timeout=5)
            first.append(t - r.started)
            time.sleep(0.5)  # inside the pause
            closed = time.monotonic()
            r.proc.stdin.close()
            r.wait(5)
            exits.append(time.monotonic() - closed)
        finally:
            r.close()
    return first, exits


def idle_cpu(binary, env, seconds):
    r = Reporter(binary, env=env)
    try:
        r.read_line(timeout=5)
        before = cpu_ns(r.proc.pid)
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            r.read_line(timeout=5)
        elapsed = time.monotonic() - start
        used = (cpu_ns(r.proc.pid) - before) / 1e9
        r.proc.stdin.close()
        r.wait(5)
        return used, elapsed
    finally:
        r.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--reports", type=int, default=10)
    args = parser.parse_args()
    binary = os.path.join(args.build, "src", "audio-census")
    without = os.path.join(args.build, "src", "audio-census-without-server")

    server = PrivateAudioServer()
    try:
        server.spawn(["pw-record", "-P", '{ application.id = "org.example.Recorder" }', os.devnull])
        server.spawn(["pw-play", server.silence()])
        time.sleep(1.5)
        env = server.env

        per_report, rss = report_cpu(binary, env, args.reports)
        dumps = [run_rusage(["pw-dump"], env) for _ in range(args.starts)]
        dump_wall = [w for w, _ in dumps]
        dump_cpu = [c for _, c in dumps]
        first, exits = first_line_and_exit(binary, env, args.starts)
        rss_without = 0
        if os.path.exists(without):
            _, rss_without = report_cpu(without, env, 2)
        used, elapsed = idle_cpu(binary, env, args.idle_seconds)

        print(f"{'figure':<44}{'audio-census':>16}{'pw-dump':>14}")
        print(f"{'CPU time per report (ms)':<44}{per_report * 1000:>16.3f}"
              f"{median_ms(dump_cpu):>14.3f}")
        print(f"{'  pw-dump / audio-census':<44}{statistics.median(dump_cpu) / per_report:>16.1f}")
        print(f"{'start to first line / to finish, median (ms)':<44}"
              f"{median_ms(first):>16.2f}{median_ms(dump_wall):>14.2f}")
        print(f"{'exit after stdin closes, median (ms)':<44}{median_ms(exits):>16.3f}")
        print(f"{'exit after stdin closes, max (ms)':<44}{max(exits) * 1000:>16.3f}")
        print(f"{'peak resident memory (KiB)':<44}{rss:>16}")
        if rss_without:
            print(f"{'peak resident memory, no PipeWire (KiB)':<44}{rss_without:>16}")
        label = f"CPU over {elapsed:.0f} s of idle reporting (ms)"
        print(f"{label:<44}{used * 1000:>16.2f}")
        print(f"{'  as share of one core':<44}{used / elapsed * 100:>15.4f}%")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
