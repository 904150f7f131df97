"""Honest desktops, by real clients of a private PipeWire server with the
PulseAudio server: echo cancellers, loopbacks and virtual microphones. The
ground truth is what each recorder received: a 440 Hz tone plays into the
microphone, and a recorder is running input exactly when the tone reaches
it (a soundboard's virtual microphone, which gets a player's tone, is
another input device)."""

import math
import os
import struct
import subprocess
import time
import unittest
import wave

from census_case import CensusOnPipeWire, entry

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


if __name__ == "__main__":
    unittest.main()
