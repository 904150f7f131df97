"""The whole reporter against a private PipeWire server with a recorder and a
player (and then with 50 more clients), side by side with a floor program
that only writes a fixed line and sleeps (bench/floor.cc), and with what a
host would run instead (pw-dump).

Prints figures; never fails on speed. Usage:
    python3 bench/process_bench.py BUILD_DIR [--idle-seconds 60] [--starts 20]
        [--reports 20] [--churn-seconds 180] [--binary PATH]
--binary measures another build of the reporter (one from before a change)
against the same floor and server.
"""

import argparse
import os
import random
import statistics
import subprocess
import sys
import threading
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


def report_cpu(args, env, reports):
    """Median CPU per report (seconds, all threads), and peak memory (KiB)."""
    r = Reporter(args[0], env=env, args=args[1:])
    try:
        r.read_line(timeout=5)
        r.read_line(timeout=5)  # past connecting and the first binds
        per_report = []
        before = cpu_ns(r.proc.pid)
        for _ in range(reports):
            r.read_line(timeout=5)
            now = cpu_ns(r.proc.pid)
            per_report.append((now - before) / 1e9)
            before = now
        rss = status_kib(r.proc.pid, "VmHWM")
        return statistics.median(per_report), rss
    finally:
        r.close()


def side_by_side(args, floor, env, reports):
    """The reporter and the floor at the same time on the same server."""
    results = {}
    threads = [threading.Thread(target=lambda k=k, a=a: results.__setitem__(
        k, report_cpu(a, env, reports))) for k, a in (("reporter", args), ("floor", floor))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return results["reporter"], results["floor"]


def first_line_and_exit(args, env, starts, writes=True):
    """Start to first line (when the program `writes`), and exit after its
    input closes inside the pause, over `starts` runs."""
    first, exits = [], []
    for _ in range(starts):
        r = Reporter(args[0], env=env, args=args[1:])
        try:
            if writes:
                _, t = r.read_line(timeout=5)
                first.append(t - r.started)
            time.sleep(0.5)  # inside the pause
            # A blocking wait: a wait with a timeout polls at growing
            # intervals (0.5, 1, 2 ms ...), which would round the figure up.
            guard = threading.Timer(5, r.proc.kill)
            guard.start()
            closed = time.monotonic()
            r.proc.stdin.close()
            r.proc.wait()
            exits.append(time.monotonic() - closed)
            guard.cancel()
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


def churn_cpu(binary, env, seconds, spawn, stop, silence):
    """Mean CPU per report (seconds) while short-lived clients come and go:
    a new pw-record or pw-play every 0.4 s, each living 0.5 to 3 s, beside
    the steady ones. The mean, not the median: work that comes every tenth
    report counts."""
    rng = random.Random(1)
    done = threading.Event()

    def churn():
        alive = []
        while not done.is_set() or alive:
            now = time.monotonic()
            for proc, until in [a for a in alive if a[1] <= now or done.is_set()]:
                stop(proc)
                alive.remove((proc, until))
            if not done.is_set():
                args = rng.choice([["pw-record", os.devnull], ["pw-play", silence]])
                alive.append((spawn(args), now + rng.uniform(0.5, 3.0)))
            time.sleep(0.4)

    r = Reporter(binary, env=env)
    thread = threading.Thread(target=churn)
    try:
        r.read_line(timeout=5)
        r.read_line(timeout=5)
        thread.start()
        r.read_line(timeout=5)  # the churn under way
        before = cpu_ns(r.proc.pid)
        reports = 0
        start = time.monotonic()
        while time.monotonic() - start < seconds:
            r.read_line(timeout=5)
            reports += 1
        used = (cpu_ns(r.proc.pid) - before) / 1e9
        return used / reports, reports
    finally:
        done.set()
        if thread.is_alive():
            thread.join()
        r.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--idle-seconds", type=float, default=60)
    parser.add_argument("--starts", type=int, default=20)
    parser.add_argument("--reports", type=int, default=20)
    parser.add_argument("--binary")
    parser.add_argument("--churn-seconds", type=float, default=180,
                        help="how long clients come and go (0: not measured)")
    args = parser.parse_args()
    binary = args.binary or os.path.join(args.build, "src", "audio-census")
    without = os.path.join(args.build, "src", "audio-census-without-server")
    floor = os.path.join(args.build, "bench", "floor")
    clients = os.path.join(args.build, "tests", "capture_client")

    server = PrivateAudioServer()
    try:
        server.spawn(["pw-record", "-P", '{ application.id = "org.example.Recorder" }', os.devnull])
        server.spawn(["pw-play", server.silence()])
        time.sleep(1.5)
        env = server.env

        (per_report, rss), (floor_report, _) = side_by_side(
            [binary], [floor, "report"], env, args.reports)
        dumps = [run_rusage(["pw-dump"], env) for _ in range(args.starts)]
        dump_wall = [w for w, _ in dumps]
        dump_cpu = [c for _, c in dumps]
        first, exits = first_line_and_exit([binary], env, args.starts)
        _, floor_exits = first_line_and_exit([floor, "exit"], env, args.starts, writes=False)
        rss_without = 0
        if os.path.exists(without):
            _, rss_without = report_cpu([without], env, 2)
        used, elapsed = idle_cpu(binary, env, args.idle_seconds)
        churn = None
        if args.churn_seconds > 0:
            churn = churn_cpu(binary, env, args.churn_seconds, server.spawn,
                              server.stop_client, server.silence())
        many = many_floor = None
        if os.path.exists(clients):
            server.spawn([clients, "--connections", "50", ""])
            time.sleep(2)
            (many, _), (many_floor, _) = side_by_side(
                [binary], [floor, "report"], env, args.reports)

        print(f"{'figure':<48}{'audio-census':>14}{'floor':>10}{'ratio':>8}")
        print(f"{'CPU per report, median (ms): recorder, player':<48}"
              f"{per_report * 1000:>14.3f}{floor_report * 1000:>10.3f}"
              f"{per_report / floor_report:>8.2f}")
        if many is not None:
            print(f"{'  the same with 50 more clients':<48}"
                  f"{many * 1000:>14.3f}{many_floor * 1000:>10.3f}{many / many_floor:>8.2f}")
        print(f"{'exit after stdin closes, median (ms)':<48}{median_ms(exits):>14.3f}"
              f"{median_ms(floor_exits):>10.3f}"
              f"{statistics.median(exits) / statistics.median(floor_exits):>8.2f}")
        print(f"{'exit after stdin closes, max (ms)':<48}{max(exits) * 1000:>14.3f}"
              f"{max(floor_exits) * 1000:>10.3f}")
        print()
        print(f"{'figure':<48}{'audio-census':>14}{'pw-dump':>10}")
        print(f"{'CPU time per report (ms)':<48}{per_report * 1000:>14.3f}"
              f"{median_ms(dump_cpu):>10.3f}")
        print(f"{'  pw-dump / audio-census':<48}{statistics.median(dump_cpu) / per_report:>14.1f}")
        print(f"{'start to first line / to finish, median (ms)':<48}"
              f"{median_ms(first):>14.2f}{median_ms(dump_wall):>10.2f}")
        print(f"{'peak resident memory (KiB)':<48}{rss:>14}")
        if rss_without:
            print(f"{'peak resident memory, no PipeWire (KiB)':<48}{rss_without:>14}")
        if churn is not None:
            print(f"{'CPU per report, clients come and go, mean (ms)':<48}"
                  f"{churn[0] * 1000:>14.3f}")
            print(f"{'  reports in the mean':<48}{churn[1]:>14}")
        label = f"CPU over {elapsed:.0f} s of idle reporting (ms)"
        print(f"{label:<48}{used * 1000:>14.2f}")
        print(f"{'  as share of one core':<48}{used / elapsed * 100:>13.4f}%")
    finally:
        server.stop()


if __name__ == "__main__":
    main()
