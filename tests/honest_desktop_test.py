"""Honest desktops, by real clients of a private PipeWire server with the
PulseAudio server: echo cancellers, loopbacks and virtual microphones. The
ground truth is what each recorder received: a 440 Hz tone plays into the
microphone, and a recorder is running input exactly when the tone reaches
it (a soundboard's virtual microphone, which gets a player's tone, is
another input device)."""

import math
import os
import random
import signal
import struct
import subprocess
import threading
import time
import unittest
import wave

from census_case import CensusOnPipeWire, entry

CAPTURE_CLIENT = os.path.realpath(os.environ["CAPTURE_CLIENT"])
PULSE_CLIENT = os.path.realpath(os.environ["PULSE_CLIENT"])
MICROPHONE = "test-source"  # the private server's source
SPEAKERS = "test-sink"
RATE = 8000


def write_tone(path, seconds=120):
    with wave.open(path, "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(RATE)
        out.writeframes(b"".join(
            struct.pack("<h", int(16000 * math.sin(2 * math.pi * 440 * i / RATE)))
            for i in range(RATE * seconds)))


def peak(path):
    """The largest sample a recording holds, 0 to 1."""
    with wave.open(path) as recording:
        data = recording.readframes(recording.getnframes())
    samples = struct.unpack(f"<{len(data) // 2}h", data)
    return max((abs(s) for s in samples), default=0) / 32768


class HonestDesktop(CensusOnPipeWire):
    pulse = True

    def setUp(self):
        super().setUp()
        self.tone = os.path.join(self.server.root, "tone.wav")
        write_tone(self.tone)
        # The microphone hears the tone, whoever records it.
        player = self.server.spawn(["pw-play", "-P",
                                    "{ node.autoconnect = false node.name = mic-tone }",
                                    self.tone])
        self.wait_for_port("mic-tone:output_MONO")
        for channel in ("FL", "FR"):
            self.run_tool("pw-link", "mic-tone:output_MONO", f"{MICROPHONE}:input_{channel}")
        self.tone_player = player

    def run_tool(self, *args):
        return subprocess.run(args, env=self.server.env, check=True, capture_output=True,
                              text=True, timeout=10).stdout.strip()

    def wait_for_port(self, name, timeout=10):
        deadline = time.monotonic() + timeout
        while name not in self.run_tool("pw-link", "-o", "-i").split():
            if time.monotonic() > deadline:
                self.fail(f"no port {name}\n" + self.server.log_tails())
            time.sleep(0.05)

    def recorder(self, target, *properties):
        path = os.path.join(self.server.root, f"rec-{len(self.server.clients)}.wav")
        args = ["pw-record", "--target", target, "--format", "s16", "--channels", "1"]
        for prop in properties:
            args += ["-P", prop]
        return self.server.spawn(args + [path]), path

    def load_module(self, *args):
        module = self.run_tool("pactl", "load-module", *args)
        self.addCleanup(subprocess.run, ["pactl", "unload-module", module],
                        env=self.server.env, capture_output=True, timeout=10)

    def assert_verdicts(self, expected, reports=3):
        """Waits until every pid in `expected` is listed as it says, then
        holds it for `reports` more lines."""
        def holds(report):
            return all(entry(report, pid) is not None and
                       entry(report, pid)["isRunningInput"] == running
                       for pid, running in expected.items())
        self.report_where(holds)
        for i in range(reports):
            report = self.reporter.read_report(timeout=5)
            for pid, running in expected.items():
                found = entry(report, pid)
                self.assertIsNotNone(found, f"pid {pid} missing from line {i}: {report}")
                self.assertEqual(found["isRunningInput"], running, f"pid {pid}, line {i}")

    def assert_received(self, recordings):
        """Each recording, by path: whether it holds the microphone's tone."""
        for path, loud in recordings.items():
            level = peak(path)
            if loud:
                self.assertGreater(level, 0.1, path)
            else:
                self.assertEqual(level, 0, path)

    def stop(self, *procs):
        for proc in procs:
            self.server.stop_client(proc)

    def test_echo_canceller_during_a_call(self):
        self.load_module("module-echo-cancel", f"source_master={MICROPHONE}",
                         f"sink_master={SPEAKERS}", "source_name=ec_source",
                         "sink_name=ec_sink")
        call, call_audio = self.recorder("ec_source")
        far_end = self.server.spawn(["pw-play", "--target", "ec_sink", self.server.silence()])
        desktop, desktop_audio = self.recorder(SPEAKERS, "{ stream.capture.sink = true }")
        self.assert_verdicts({call.pid: True, desktop.pid: False, far_end.pid: False})
        self.stop(call, desktop, far_end)
        self.assert_received({call_audio: True, desktop_audio: False})

    def test_loopbacks(self):
        # (name, loopback options, recorder target, recorder options,
        #  whether the loopback and the recorder are running input)
        cases = [
            ("a soundboard's virtual microphone",
             ["--capture-props", "media.class=Audio/Sink node.name=board",
              "--playback-props", "media.class=Audio/Source node.name=board-mic"],
             "board-mic", [], False, True),
            ("the microphone looped into the speakers",
             ["--capture", MICROPHONE, "--playback", SPEAKERS],
             SPEAKERS, ["{ stream.capture.sink = true }"], True, True),
            ("a virtual source the microphone feeds",
             ["--capture", MICROPHONE,
              "--playback-props", "media.class=Audio/Source node.name=clean-mic"],
             "clean-mic", [], True, True),
        ]
        for name, options, target, properties, loopback_input, recorder_input in cases:
            with self.subTest(name):
                loopback = self.server.spawn(["pw-loopback"] + options)
                procs = [loopback]
                if target == "board-mic":
                    self.wait_for_port("board:playback_FL")
                    procs.append(self.server.spawn(["pw-play", "--target", "board",
                                                    self.tone]))
                recorder, audio = self.recorder(target, *properties)
                procs.append(recorder)
                self.assert_verdicts({loopback.pid: loopback_input,
                                      recorder.pid: recorder_input})
                self.stop(*reversed(procs))
                self.assert_received({audio: recorder_input})


    def test_a_player_that_calls_its_node_a_source_frames_no_one(self):
        # Its node says Audio/Source, and a third party links it into the
        # speakers: a screen recorder of their monitor receives the player's
        # tone, not the microphone, and records no input.
        player = self.server.spawn(["pw-play", "-P",
                                    "{ media.class = Audio/Source node.name = fake-mic "
                                    "node.autoconnect = false }", self.tone])
        self.wait_for_port("fake-mic:capture_MONO")
        for channel in ("FL", "FR"):
            self.run_tool("pw-link", "fake-mic:capture_MONO", f"{SPEAKERS}:playback_{channel}")
        desktop, desktop_audio = self.recorder(SPEAKERS, "{ stream.capture.sink = true }")
        self.assert_verdicts({desktop.pid: False, player.pid: False})
        self.stop(desktop, player)
        self.assertGreater(peak(desktop_audio), 0.1, "the recorder heard the player")

    def test_the_pulse_server_is_listed_only_where_input_reaches_it(self):
        pulse = self.server.daemon_pid("pipewire-pulse")
        daemon = self.server.daemon_pid("pipewire")

        def server_entries(report):
            return {p["pid"]: p["isRunningInput"] for p in report["processes"]
                    if p["pid"] in (pulse, daemon)}
        # A null sink of the pulse server's, and a player into it: the
        # player is listed, no server is.
        self.load_module("module-null-sink", "sink_name=calls")
        player = self.server.spawn(["paplay", "-d", "calls", self.server.silence()])
        self.assert_verdicts({player.pid: False})
        for report in self.lines(2):
            self.assertEqual(server_entries(report), {}, report)
        # The microphone looped into it by the pulse server's own module: the
        # audio passes through that process, which is listed running input.
        self.load_module("module-loopback", f"source={MICROPHONE}", "sink=calls")
        recorder, audio = self.recorder("calls", "{ stream.capture.sink = true }")
        self.assert_verdicts({recorder.pid: True, pulse: True})
        self.assertNotIn(daemon, server_entries(self.reporter.read_report(timeout=5)))
        self.stop(recorder, player)
        self.assert_received({audio: True})

    def lines(self, count):
        return [self.reporter.read_report(timeout=5) for _ in range(count)]

    def test_a_recording_that_stops_just_after_a_line_is_in_the_next(self):
        # The next line says what happened since the last one; the line after
        # it, what happened since then.
        cases = [
            ("a pulse stream corked", [PULSE_CLIENT, "--on-signal", "cork"], False),
            ("a pulse stream closed, the connection kept",
             [PULSE_CLIENT, "--on-signal", "close"], None),
            ("a native stream paused",
             [CAPTURE_CLIENT, "--on-signal", "pause", "org.example.Pause"], False),
            ("a native stream destroyed, the connection kept",
             [CAPTURE_CLIENT, "--on-signal", "close", "org.example.Close"], None),
        ]
        for name, args, after in cases:
            with self.subTest(name):
                proc = self.server.spawn(args)
                self.entry_when(proc.pid, lambda e: e["isRunningInput"])
                self.reporter.read_report(timeout=5)
                time.sleep(0.5)
                os.kill(proc.pid, signal.SIGUSR1)
                following, later = self.lines(2)
                found = entry(following, proc.pid)
                self.assertIsNotNone(found, f"gone from the next line: {following}")
                self.assertTrue(found["isRunningInput"])
                gone = entry(later, proc.pid)
                self.assertEqual(gone and gone["isRunningInput"], after, later)
                self.stop(proc)

    def test_brief_recordings_are_each_in_a_line(self):
        # 0.3 s every 5 s: every window of three lines (6 s) holds one.
        cases = [
            ("a pulse program opening a stream for each",
             [PULSE_CLIENT, "--cycle", "300:4700"]),
            ("a native program pausing between them",
             [CAPTURE_CLIENT, "--duty", "300:4700", "org.example.Burst"]),
        ]
        for name, args in cases:
            with self.subTest(name):
                proc = self.server.spawn(args)
                self.reporter.read_report(timeout=5)
                seen = [bool(entry(r, proc.pid) and entry(r, proc.pid)["isRunningInput"])
                        for r in self.lines(8)]
                for i in range(len(seen) - 2):
                    self.assertTrue(any(seen[i:i + 3]), f"lines {i}-{i + 2} of {seen}")
                self.assertFalse(all(seen), seen)
                self.stop(proc)

    def test_a_stream_that_lives_between_two_lines_is_in_the_second(self):
        proc = self.server.spawn([CAPTURE_CLIENT, "--on-signal", "close",
                                  "org.example.Between"])
        # Made after a line, gone before the next.
        self.reporter.read_report(timeout=5)
        time.sleep(0.8)
        os.kill(proc.pid, signal.SIGUSR1)
        following, later = self.lines(2)
        found = entry(following, proc.pid)
        self.assertIsNotNone(found, following)
        self.assertTrue(found["isRunningInput"])
        self.assertIsNone(entry(later, proc.pid))

    def test_a_level_meter_opened_and_closed_is_never_input(self):
        # pavucontrol's way: 25 peaks a second, a new stream each time a
        # panel opens; 20 of them over 10 s.
        meter = self.server.spawn([PULSE_CLIENT, "--peak", "--cycle", "300:200"])
        for report in self.lines(6):
            found = entry(report, meter.pid)
            self.assertFalse(found and found["isRunningInput"], report)
        self.stop(meter)


    def churn(self, programs, seconds, every=0.2, life=(0.5, 3.0)):
        """Starts a random one of `programs` every `every` s, each living a
        random time in `life`, for `seconds`; returns the thread."""
        stop_at = time.monotonic() + seconds
        rng = random.Random(seconds)

        def run():
            alive = []
            while time.monotonic() < stop_at or alive:
                now = time.monotonic()
                for proc, until in [a for a in alive if a[1] <= now]:
                    self.server.stop_client(proc)
                    alive.remove((proc, until))
                if now < stop_at:
                    alive.append((self.server.spawn(rng.choice(programs)),
                                  now + rng.uniform(*life)))
                time.sleep(every)
        thread = threading.Thread(target=run)
        thread.start()
        self.addCleanup(thread.join)
        return thread

    def assert_established_hold(self, established, lines, servers):
        """In each of `lines` reports, every established pid under its own
        pid with its verdict, and no server's pid running input: a client
        whose connection is closing as a report is made is going, not a
        connection handed on."""
        off = []
        for i in range(lines):
            report = self.reporter.read_report(timeout=5)
            missing = [pid for pid, running in established.items()
                       if entry(report, pid) is None or
                       entry(report, pid)["isRunningInput"] != running]
            off.append(len(missing))
            for name, pid in servers.items():
                found = entry(report, pid)
                self.assertFalse(found and found["isRunningInput"],
                                 f"line {i}: {name} running input: {report}")
        self.assertEqual(off, [0] * lines, "established clients off their own pid, by line")

    def established(self):
        silence = self.server.silence()
        recorders = [self.server.spawn(["parecord", os.devnull]),
                     self.server.spawn(["pw-record", os.devnull])]
        players = [self.server.spawn(["paplay", silence]),
                   self.server.spawn(["pw-play", silence])]
        expected = {p.pid: True for p in recorders}
        expected.update({p.pid: False for p in players})
        self.assert_verdicts(expected, reports=1)
        return expected

    def test_established_clients_hold_while_others_come_and_go(self):
        silence = self.server.silence()
        servers = {"pipewire": self.server.daemon_pid("pipewire"),
                   "pipewire-pulse": self.server.daemon_pid("pipewire-pulse")}
        cases = [
            ("recorders and players in random order",
             [["parecord", os.devnull], ["pw-record", os.devnull],
              ["paplay", silence], ["pw-play", silence]]),
            ("level meters opening and closing",
             [[PULSE_CLIENT, "--peak", "--cycle", "300:200"]]),
        ]
        for name, programs in cases:
            with self.subTest(name):
                established = self.established()
                thread = self.churn(programs, seconds=16)
                self.assert_established_hold(established, 7, servers)
                thread.join()
                for pid in established:
                    self.stop(next(p for p in self.server.clients if p.pid == pid))


if __name__ == "__main__":
    unittest.main()
