"""A private PipeWire audio server for the tests.

Everything runs in a temporary folder of its own (runtime, state and config
folders), and every process is started here and stopped by its own pid or
process group, never by name.
"""

import os
import shutil
import signal
import subprocess
import tempfile
import time
import wave

from reporter import sanitizer_options

HERE = os.path.dirname(os.path.abspath(__file__))
CONFIG = os.path.join(HERE, "pipewire", "pipewire.conf")


class PrivateAudioServer:
    def __init__(self, pulse=False):
        self.root = tempfile.mkdtemp(prefix="census-pw-")
        self.runtime = os.path.join(self.root, "runtime")
        os.mkdir(self.runtime, 0o700)
        os.chmod(self.runtime, 0o700)
        for sub in ("state", "config", "home"):
            os.mkdir(os.path.join(self.root, sub), 0o700)
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "LANG": "C.UTF-8",
            "HOME": os.path.join(self.root, "home"),
            "XDG_RUNTIME_DIR": self.runtime,
            "XDG_STATE_HOME": os.path.join(self.root, "state"),
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "PULSE_SERVER": "unix:" + os.path.join(self.runtime, "pulse", "native"),
        }
        self.env.update(sanitizer_options())
        # The kernel path of a machine that refuses descriptor copies, for a
        # whole suite at once.
        if "AUDIO_CENSUS_NO_DESCRIPTOR_COPIES" in os.environ:
            self.env["AUDIO_CENSUS_NO_DESCRIPTOR_COPIES"] = "1"
        self.pulse = pulse
        self.daemons = []  # (name, Popen), each the leader of its own group
        self.clients = []
        self.start()

    # --- the server ---

    def start(self):
        log = open(os.path.join(self.root, "pipewire.log"), "ab")
        self._daemon("pipewire", ["pipewire", "-c", CONFIG], log)
        self._wait_for(lambda: os.path.exists(os.path.join(self.runtime, "pipewire-0")),
                       "the audio server's socket")
        wp_log = open(os.path.join(self.root, "wireplumber.log"), "ab")
        self._daemon("wireplumber", ["dbus-run-session", "--", "wireplumber"], wp_log)
        self._wait_for(self._session_manager_ready, "the session manager")
        if self.pulse:
            pulse_log = open(os.path.join(self.root, "pulse.log"), "ab")
            self._daemon("pipewire-pulse", ["pipewire-pulse"], pulse_log)
            socket = os.path.join(self.runtime, "pulse", "native")
            self._wait_for(lambda: os.path.exists(socket), "the PulseAudio socket")

    def kill(self):
        """Kills the server and what hangs on it, as a crash would."""
        for name, proc in reversed(self.daemons):
            self._stop_group(proc, signal.SIGKILL)
        self.daemons = []
        for name in ("pipewire-0", "pipewire-0.lock"):
            path = os.path.join(self.runtime, name)
            if os.path.exists(path):
                os.unlink(path)

    def log_tails(self, lines=20):
        """The end of each daemon's log, for a failing test's message."""
        text = []
        for name in ("pipewire.log", "wireplumber.log", "pulse.log"):
            path = os.path.join(self.root, name)
            if os.path.exists(path):
                with open(path, errors="replace") as f:
                    tail = f.read().splitlines()[-lines:]
                text.append(f"--- {name}\n" + "\n".join(tail))
        return "\n".join(text)

    def daemon_pid(self, name):
        return next(proc.pid for n, proc in self.daemons if n == name)

    def kill_daemon(self, name):
        """Kills one daemon, as a crash would, leaving the others."""
        proc = next(proc for n, proc in self.daemons if n == name)
        self._stop_group(proc, signal.SIGKILL)
        self.daemons = [(n, p) for n, p in self.daemons if p is not proc]

    def stop(self):
        for proc in self.clients:
            self._stop_group(proc, signal.SIGTERM)
        self.clients = []
        for name, proc in reversed(self.daemons):
            self._stop_group(proc, signal.SIGTERM)
        self.daemons = []
        shutil.rmtree(self.root, ignore_errors=True)

    # --- clients of it ---

    def spawn(self, args, env=None, **kwargs):
        """Starts a client of the server, with `env` added to the server's
        environment; it is stopped with the server."""
        proc = subprocess.Popen(
            args,
            env=dict(self.env, **(env or {})),
            stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL,
            start_new_session=True,
            **kwargs,
        )
        self.clients.append(proc)
        return proc

    def stop_client(self, proc):
        self._stop_group(proc, signal.SIGTERM)
        self.clients.remove(proc)

    def silence(self, seconds=600):
        """A WAV file of silence for players, 8 kHz mono."""
        path = os.path.join(self.root, "silence.wav")
        if not os.path.exists(path):
            with wave.open(path, "wb") as out:
                out.setnchannels(1)
                out.setsampwidth(2)
                out.setframerate(8000)
                out.writeframes(b"\0\0" * 8000 * seconds)
        return path

    # --- helpers ---

    def _daemon(self, name, args, log):
        proc = subprocess.Popen(
            args,
            env=self.env,
            stdin=subprocess.DEVNULL,
            stdout=log,
            stderr=log,
            start_new_session=True,
        )
        log.close()
        self.daemons.append((name, proc))

    def _session_manager_ready(self):
        out = subprocess.run(["pw-cli", "ls", "Client"], env=self.env,
                             capture_output=True, timeout=10).stdout
        return b"WirePlumber" in out

    @staticmethod
    def _stop_group(proc, sig):
        if proc.poll() is None:
            try:
                os.killpg(proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                proc.wait()

    @staticmethod
    def _wait_for(ready, what, timeout=15):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ready():
                return
            time.sleep(0.05)
        raise RuntimeError(f"{what} did not come up within {timeout} s")
