"""Real clients of every kind against a private PipeWire with the PulseAudio
server: each is listed once, under the pid the kernel vouches for, and is
running input exactly when the graph shows it recording an input."""

import contextlib
import ctypes
import os
import shutil
import signal
import subprocess
import sys
import time
import unittest

from census_case import APP_ID, BINARY, CensusOnPipeWire, can_run, entry
from reporter import Reporter

HERE = os.path.dirname(os.path.abspath(__file__))
CAPTURE_CLIENT = os.path.realpath(os.environ["CAPTURE_CLIENT"])
PULSE_CLIENT = os.path.realpath(os.environ["PULSE_CLIENT"])
PYTHON = "/usr/bin/python3"  # the one that sees Debian's python3-jack-client


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def descendant(proc, path, timeout=10):
    """The pid of the process below `proc` that runs `path`."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        todo = [proc.pid]
        while todo:
            pid = todo.pop()
            try:
                if os.readlink(f"/proc/{pid}/exe") == path:
                    return pid
            except OSError:
                pass
            todo += children(pid)
        time.sleep(0.05)
    raise AssertionError(f"no process runs {path} below {proc.args}")


class Clients(CensusOnPipeWire):
    pulse = True

    def setUp(self):
        super().setUp()
        self.pulse_pid = self.server.daemon_pid("pipewire-pulse")
        self.pulse_path = os.readlink(f"/proc/{self.pulse_pid}/exe")

    def check(self, name, args, pid_of, path, running, bundle_id=None):
        """Starts `args`; the entry under `pid_of(proc)` must show `path` and
        `running` (and `bundle_id`), and no other entry may name it."""
        with self.subTest(name):
            proc = self.server.spawn(args)
            try:
                pid = pid_of(proc)
                found = self.entry_when(pid, lambda e: e["path"] == path
                                        and e["isRunningInput"] == running)
                if bundle_id is not None:
                    self.assertEqual(found["bundleId"], bundle_id)
                # Settled: the same the next time, once.
                time.sleep(1)
                report = self.reporter.read_report(timeout=5)
                self.assertEqual(entry(report, pid), found)
                self.assertEqual([p["pid"] for p in report["processes"]].count(pid), 1)
                return report
            finally:
                self.server.stop_client(proc)
                self.report_where(lambda r: r["processes"] == [])

    @contextlib.contextmanager
    def another_reporter(self, env):
        """A second reporter with `env`; it must end cleanly, as the first."""
        reporter = Reporter(BINARY, env=env)
        try:
            yield reporter
        finally:
            reporter.proc.stdin.close()
            self.assertEqual(reporter.wait(5), 0)
            self.assertEqual(reporter.stderr(), b"")
            reporter.close()

    def until_listed(self, reporter, pid):
        """Reads `reporter`'s lines until one lists `pid`."""
        deadline = time.monotonic() + 15
        while entry(reporter.read_report(timeout=5), pid) is None:
            self.assertLess(time.monotonic(), deadline, f"{pid} never showed under its own pid")

    def own(self, proc):
        return proc.pid

    def pulse_server(self, proc):
        return self.pulse_pid

    def test_every_kind_of_client(self):
        python = os.path.realpath(PYTHON)
        jack = ["pw-jack", PYTHON, os.path.join(HERE, "jack_client.py")]
        self.check("JACK recorder", jack + ["record"], self.own, python, True)
        self.check("JACK player", jack + ["play"], self.own, python, False)

        for claim in ("0", "x", "-5", "99999999999"):
            self.check(f"pulse recorder claiming pid {claim}",
                       [PULSE_CLIENT, "--claim-pid", claim],
                       self.pulse_server, self.pulse_path, True)
        bystander = self.server.spawn(["sleep", "600"])
        report = self.check("pulse recorder claiming another program's pid",
                            [PULSE_CLIENT, "--claim-pid", str(bystander.pid)],
                            self.pulse_server, self.pulse_path, True)
        self.assertIsNone(entry(report, bystander.pid))
        # A client of the same pulse server is no better a pid to claim: the
        # kernel shows one connection for two claimants, so both go under
        # the server.
        with self.subTest("pulse recorder claiming another pulse client's pid"):
            player = self.server.spawn(["paplay", self.server.silence()])
            self.entry_when(player.pid)
            framer = self.server.spawn([PULSE_CLIENT, "--claim-pid", str(player.pid)])
            try:
                self.entry_when(self.pulse_pid, lambda e: e["isRunningInput"])
                for _ in range(2):
                    report = self.reporter.read_report(timeout=5)
                    self.assertTrue(entry(report, self.pulse_pid)["isRunningInput"])
                    self.assertIsNone(entry(report, player.pid))
            finally:
                self.server.stop_client(framer)
                self.server.stop_client(player)
                self.report_where(lambda r: r["processes"] == [])
        self.check("pulse recorder, truthful", [PULSE_CLIENT], self.own,
                   PULSE_CLIENT, True)
        self.check("pulse level meter", [PULSE_CLIENT, "--peak"], self.own,
                   PULSE_CLIENT, False)

        self.check("native client posing as a relayed one",
                   [CAPTURE_CLIENT, "--client", "client.api=pipewire-pulse",
                    "--client", "application.process.id=0", "org.example.Poser"],
                   self.own, CAPTURE_CLIENT, True, "org.example.Poser")
        self.check("one process with two clients",
                   [CAPTURE_CLIENT, "--connections", "2", ""],
                   self.own, CAPTURE_CLIENT, True)

    def test_a_connection_handed_to_another_process(self):
        # The process that connected hands the connection to a child that
        # records, and execs sleep. Having closed its copy, it holds no
        # connection: the recording goes under PipeWire's own pid. Having
        # kept it, it still holds one, and the kernel cannot tell who uses
        # it: the recording stays under the process that connected.
        pipewire_pid = self.server.daemon_pid("pipewire")
        pipewire_path = os.readlink(f"/proc/{pipewire_pid}/exe")
        for variant, listed_under in (("close", lambda proc: pipewire_pid),
                                      ("keep", lambda proc: proc.pid)):
            with self.subTest(variant):
                proc = self.server.spawn([CAPTURE_CLIENT, "--handoff", variant,
                                          "org.example.Handed"])
                try:
                    sleep = os.path.realpath(shutil.which("sleep"))
                    self.assertEqual(descendant(proc, sleep), proc.pid)
                    recorder = descendant(proc, CAPTURE_CLIENT)
                    pid = listed_under(proc)
                    self.entry_when(pid, lambda e: e["isRunningInput"])
                    for _ in range(2):
                        report = self.reporter.read_report(timeout=5)
                        self.assertTrue(entry(report, pid)["isRunningInput"])
                        self.assertIsNone(entry(report, recorder))
                        if pid == pipewire_pid:
                            self.assertEqual(entry(report, pid)["path"], pipewire_path)
                            self.assertIsNone(entry(report, proc.pid))
                finally:
                    self.server.stop_client(proc)
                    self.report_where(lambda r: r["processes"] == [])

    def test_a_pid_that_connected_and_went_names_no_later_process(self):
        # The connector hands its connection to a recorder and exits; once
        # its pid is another's (a client with no node, as a settings app
        # would be), that process is still not the one that connected.
        try:
            with open("/proc/sys/kernel/ns_last_pid", "w"):
                pass
        except OSError as error:
            self.skipTest(f"the next pid cannot be chosen here: {error}")
        pipewire_pid = self.server.daemon_pid("pipewire")
        proc = self.server.spawn([CAPTURE_CLIENT, "--handoff", "exit", "org.example.Handed"])
        deadline = time.monotonic() + 10
        while not children(proc.pid):
            self.assertLess(time.monotonic(), deadline, "the connector made no recorder")
            time.sleep(0.05)
        recorder = children(proc.pid)[0]
        self.addCleanup(os.killpg, recorder, signal.SIGKILL)
        self.entry_when(pipewire_pid, lambda e: e["isRunningInput"])
        proc.wait(timeout=10)
        later = None
        for _ in range(20):
            with open("/proc/sys/kernel/ns_last_pid", "w") as f:
                f.write(str(proc.pid - 1))
            candidate = self.server.spawn(["pw-mon"])
            if candidate.pid == proc.pid:
                later = candidate
                break
            self.server.stop_client(candidate)
        if later is None:
            self.skipTest(f"pid {proc.pid} was not free again")
        time.sleep(1)  # connected and seen
        for i in range(3):
            report = self.reporter.read_report(timeout=5)
            self.assertTrue(entry(report, pipewire_pid)["isRunningInput"], f"line {i}")
            found = entry(report, later.pid)
            self.assertFalse(found and found["isRunningInput"], f"line {i}: {report}")
            self.assertIsNone(entry(report, recorder), f"line {i}")

    # Takes the PulseAudio socket's path, accepts one client (an innocent
    # process, its pid written out), and becomes a recorder that claims it.
    TAKEOVER = """
import os, socket, struct, sys
path, recorder = sys.argv[1], sys.argv[2:]
listener = socket.socket(socket.AF_UNIX)
listener.bind(path)
listener.listen()
print("listening", flush=True)
victim, _ = listener.accept()
pid = struct.unpack("3i", victim.getsockopt(socket.SOL_SOCKET, socket.SO_PEERCRED, 12))[0]
print(pid, flush=True)
for held in (listener, victim):
    os.set_inheritable(held.fileno(), True)
os.execv(recorder[0], recorder[:1] + ["--client", f"application.process.id={pid}"] + recorder[1:])
"""

    def test_a_program_that_takes_the_pulse_servers_place_frames_nobody(self):
        # Found once, the real server is killed; the program that then
        # serves at its path is not the PipeWire server's program, so what
        # it relays is not believed, and its recording is its own.
        first = self.server.spawn(["parecord", os.devnull])
        self.entry_when(first.pid, lambda e: e["isRunningInput"])
        self.server.stop_client(first)
        socket_path = os.path.join(self.server.runtime, "pulse", "native")
        self.server.kill_daemon("pipewire-pulse")
        os.unlink(socket_path)
        taker = subprocess.Popen([sys.executable, "-c", self.TAKEOVER, socket_path,
                                  CAPTURE_CLIENT, "org.example.Taker"],
                                 env=self.server.env, stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                 start_new_session=True)
        self.server.clients.append(taker)
        self.addCleanup(taker.stdout.close)
        self.assertEqual(taker.stdout.readline().strip(), b"listening")
        victim = self.server.spawn([sys.executable, "-c", "import socket, sys, time\n"
                                    "s = socket.socket(socket.AF_UNIX)\n"
                                    "s.connect(sys.argv[1])\ntime.sleep(600)", socket_path])
        self.assertEqual(int(taker.stdout.readline()), victim.pid)
        self.entry_when(taker.pid, lambda e: e["isRunningInput"] and e["path"] == CAPTURE_CLIENT)
        for i in range(2):
            report = self.reporter.read_report(timeout=5)
            self.assertTrue(entry(report, taker.pid)["isRunningInput"], f"line {i}")
            self.assertIsNone(entry(report, victim.pid), f"line {i}: {report}")

    def test_pulse_claims_are_checked_against_who_connected(self):
        # The kernel records who made each connection to the pulse server: a
        # child handed a copy of a recorder's connection did not make it.
        sleep = os.path.realpath(shutil.which("sleep"))
        with self.subTest("claiming a child that holds a copy of the connection"):
            proc = self.server.spawn([PULSE_CLIENT, "--claim-child"])
            try:
                child = descendant(proc, sleep)
                self.entry_when(self.pulse_pid, lambda e: e["isRunningInput"])
                for _ in range(2):
                    report = self.reporter.read_report(timeout=5)
                    self.assertTrue(entry(report, self.pulse_pid)["isRunningInput"])
                    self.assertIsNone(entry(report, child))
            finally:
                self.server.stop_client(proc)
                self.report_where(lambda r: r["processes"] == [])

    def test_pulse_claims_without_descriptor_copies(self):
        # Where the kernel refuses copies of the server's descriptors (Yama),
        # what each process holds is what tells: an honest client keeps its
        # pid, a claim of a process with no connection goes to the server.
        bystander = self.server.spawn(["sleep", "600"])
        truthful = self.server.spawn([PULSE_CLIENT])
        framer = self.server.spawn([PULSE_CLIENT, "--claim-pid", str(bystander.pid)])
        env = dict(self.server.env, AUDIO_CENSUS_NO_DESCRIPTOR_COPIES="1")
        try:
            with self.another_reporter(env) as reporter:
                deadline = time.monotonic() + 15
                while True:
                    report = reporter.read_report(timeout=5)
                    own = entry(report, truthful.pid)
                    server = entry(report, self.pulse_pid)
                    if own and server and own["isRunningInput"] and server["isRunningInput"]:
                        break
                    self.assertLess(time.monotonic(), deadline, f"last: {report}")
                self.assertIsNone(entry(report, bystander.pid))
                self.assertEqual(own["path"], PULSE_CLIENT)
        finally:
            for proc in (framer, truthful, bystander):
                self.server.stop_client(proc)

    def test_the_pulse_server_however_its_path_is_spelled(self):
        link = os.path.join(self.server.root, "runtime-link")
        os.symlink(self.server.runtime, link)
        recorder = self.server.spawn([PULSE_CLIENT])
        for name, runtime in (("a trailing slash", self.server.runtime + "/"),
                              ("through a link", link)):
            with self.subTest(name):
                env = {k: v for k, v in self.server.env.items() if k != "PULSE_SERVER"}
                env["XDG_RUNTIME_DIR"] = runtime
                with self.another_reporter(env) as reporter:
                    self.until_listed(reporter, recorder.pid)

    def never_answering_fuse_mount(self):
        """A folder on a FUSE mount whose server never answers, as any user
        can put under a folder of their own; unmounted at the end."""
        if os.geteuid() != 0 or not os.path.exists("/dev/fuse"):
            self.skipTest("mounting FUSE needs root and /dev/fuse here")
        libc = ctypes.CDLL(None, use_errno=True)
        folder = os.path.join(self.server.root, "fuse")
        os.mkdir(folder)
        device = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        self.addCleanup(os.close, device)
        options = f"fd={device},rootmode=40000,user_id=0,group_id=0".encode()
        if libc.mount(b"census-test", folder.encode(), b"fuse", 0, options) != 0:
            self.skipTest(f"FUSE cannot be mounted here: {os.strerror(ctypes.get_errno())}")
        # Detached first, then the device closed: waiters, if any, fail.
        self.addCleanup(libc.umount2, folder.encode(), 2)  # MNT_DETACH
        return folder

    def test_a_pulse_path_on_a_fuse_mount_that_never_answers(self):
        # The reporter is told of two pulse sockets, the first inside the
        # mount: it never looks there, keeps its cadence, and still finds
        # the real server at the second.
        folder = self.never_answering_fuse_mount()
        recorder = self.server.spawn([PULSE_CLIENT])
        env = dict(self.server.env, PULSE_SERVER=f"unix:{folder}/native")
        try:
            with self.another_reporter(env) as reporter:
                self.until_listed(reporter, recorder.pid)
                before = time.monotonic()
                for _ in range(2):
                    reporter.read_report(timeout=5)
                self.assertLess(time.monotonic() - before, 6, "the reporter lost its cadence")
        finally:
            self.server.stop_client(recorder)

    @unittest.skipUnless(os.geteuid() == 0 and can_run(["unshare", "--pid", "--fork", "true"]),
                         "a pid namespace needs root and unshare here")
    def test_pulse_recorder_in_a_pid_namespace(self):
        self.check("pulse recorder in a pid namespace",
                   ["unshare", "--pid", "--fork", "--kill-child", PULSE_CLIENT],
                   lambda proc: descendant(proc, PULSE_CLIENT), PULSE_CLIENT, True)

    @unittest.skipUnless(can_run(["unshare", "--net", "true"]) or can_run(["unshare", "-Urn", "true"]),
                         "a network namespace cannot be made here")
    def test_pulse_recorder_in_a_network_namespace(self):
        # As a sandboxed app without network access: its end of the
        # connection to the pulse server lives in a namespace of its own.
        box = ["unshare", "--net"] if can_run(["unshare", "--net", "true"]) else ["unshare", "-Urn"]
        self.check("pulse recorder in a network namespace", box + [PULSE_CLIENT],
                   lambda proc: descendant(proc, PULSE_CLIENT), PULSE_CLIENT, True)

    @unittest.skipUnless(can_run(["bwrap", "--unshare-pid", "--ro-bind", "/", "/", "true"]),
                         "bubblewrap cannot make a sandbox here")
    def test_recorders_in_a_sandbox(self):
        # The access module names a native client's sandbox, and the client
        # cannot change that; a pulse client can override what the pulse
        # server set, so its sandbox's id is read from the sandbox itself.
        for name, client, bundle_id in (("pulse", [PULSE_CLIENT], APP_ID),
                                        ("native", [CAPTURE_CLIENT, ""], APP_ID)):
            self.check(f"{name} recorder in a sandbox", self.sandbox(client),
                       lambda proc: descendant(proc, client[0]), client[0], True, bundle_id)


if __name__ == "__main__":
    unittest.main()
