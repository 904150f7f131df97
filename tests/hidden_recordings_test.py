"""Recordings that try to hide from the census, by real clients of a private
PipeWire server with the PulseAudio server: each is listed under its own pid
with running input, because what counts is where the microphone's data goes,
not what a node says of itself."""

import json
import os
import subprocess
import time
import unittest

from census_case import CensusOnPipeWire, can_run, entry

CAPTURE_CLIENT = os.path.realpath(os.environ["CAPTURE_CLIENT"])
PULSE_CLIENT = os.path.realpath(os.environ["PULSE_CLIENT"])
KICKER_CLIENT = os.path.realpath(os.environ["KICKER_CLIENT"])
MICROPHONE = "test-source"  # the private server's source


class HiddenRecordings(CensusOnPipeWire):
    pulse = True

    def run_tool(self, *args):
        return subprocess.run(args, env=self.server.env, check=True, capture_output=True,
                              text=True, timeout=10).stdout.strip()

    def pw_record(self):
        return os.path.realpath("/usr/bin/pw-record")

    # Each set-up makes the graph around a recorder and starts it; it returns
    # the recorder's process and the path its entry must show.

    def class_changed_after_linking(self):
        proc = self.server.spawn([CAPTURE_CLIENT, "--later", "media.class=Video/Sink",
                                  "org.example.Hider"])
        return proc, CAPTURE_CLIENT

    def recorder_with_a_device_of_its_own(self):
        # Its stream names a device the same client exported: to a rule that
        # trusted device.id, a session manager's device node.
        return self.server.spawn([CAPTURE_CLIENT, "--own-device", "yes",
                                  "org.example.Device"]), CAPTURE_CLIENT

    def recorder_that_runs_between_reports(self):
        # 200 ms of every 2 s: a report that sampled the graph would see it
        # one time in ten.
        return self.server.spawn([CAPTURE_CLIENT, "--duty", "200:1800",
                                  "org.example.Brief"]), CAPTURE_CLIENT

    def disguised_level_meter(self):
        return self.server.spawn([PULSE_CLIENT, "--peak-rate", "48000"]), PULSE_CLIENT

    def pulse_recorder_at_a_low_rate(self):
        # The server resamples the microphone for it: below 500 Hz, the
        # waveform itself.
        return self.server.spawn([PULSE_CLIENT, "--rate", "999"]), PULSE_CLIENT

    def native_recorder_that_publishes_a_meters_format(self):
        # It negotiated 48 kHz and then says 25: the server hands it the
        # negotiated rate all along.
        return self.server.spawn([CAPTURE_CLIENT, "--fake-rate", "25",
                                  "org.example.Liar"]), CAPTURE_CLIENT

    def native_recorder_at_a_meter_rate(self):
        # It negotiates 25 frames a second; any resampling is its own.
        return self.server.spawn(["pw-record", "--rate", "25", os.devnull]), \
            self.pw_record()

    def monitor_of_a_pulse_null_sink_fed_by_a_loopback(self):
        modules = [self.run_tool("pactl", "load-module", "module-null-sink", "sink_name=hide"),
                   self.run_tool("pactl", "load-module", "module-loopback",
                                 f"source={MICROPHONE}", "sink=hide")]
        for module in reversed(modules):
            self.addCleanup(subprocess.run, ["pactl", "unload-module", module],
                            env=self.server.env, capture_output=True, timeout=10)
        return self.server.spawn(["parecord", "-d", "hide.monitor", os.devnull]), \
            os.path.realpath("/usr/bin/pacat")

    def monitor_of_a_lingering_sink(self):
        # pw-cli exits at once: the sink outlives its creator, and no client
        # owns it.
        self.run_tool("pw-cli", "create-node", "adapter",
                      "{ factory.name = support.null-audio-sink node.name = lingering "
                      "media.class = Audio/Sink object.linger = true "
                      "audio.position = [ FL FR ] }")
        for channel in ("FL", "FR"):
            self.run_tool("pw-link", f"{MICROPHONE}:capture_{channel}",
                          f"lingering:playback_{channel}")
        proc = self.server.spawn(["pw-record", "--target", "lingering", "-P",
                                  "{ stream.capture.sink = true }", os.devnull])
        return proc, self.pw_record()

    def test_a_recorder_that_restricts_the_reporter_is_listed(self):
        recorder = self.server.spawn(["pw-record", "-P",
                                      "{ application.id = org.example.Revoker }", os.devnull])
        self.entry_when(recorder.pid, lambda e: e["isRunningInput"])
        objects = json.loads(self.run_tool("pw-dump"))

        def client_of(pid):
            return next(o["id"] for o in objects if o["type"].endswith(":Client") and
                        o["info"]["props"].get("pipewire.sec.pid") == pid)
        reporter_client = client_of(self.reporter.proc.pid)
        recorder_client = client_of(recorder.pid)
        node = next(o["id"] for o in objects if o["type"].endswith(":Node") and
                    o["info"]["props"].get("client.id") == recorder_client)
        for hidden in (node, recorder_client):
            self.run_tool("pw-cli", "permissions", str(reporter_client), str(hidden), "0")
        # Listed in every report after the restriction, not one missed.
        self.reporter.read_report(timeout=5)
        for _ in range(3):
            found = entry(self.reporter.read_report(timeout=5), recorder.pid)
            self.assertIsNotNone(found, "the recorder vanished")
            self.assertTrue(found["isRunningInput"])

    def wait_for_flatpak_client(self, timeout=10):
        deadline = time.monotonic() + timeout
        # While objects come and go, pw-dump may print more than one batch.
        def objects():
            return json.JSONDecoder().raw_decode(self.run_tool("pw-dump"))[0]
        while not any(o["type"].endswith(":Client") and
                      o["info"]["props"].get("pipewire.access") == "flatpak"
                      for o in objects()):
            self.assertLess(time.monotonic(), deadline, "no client marked flatpak")
            time.sleep(0.1)

    def test_a_recording_stays_listed_while_another_client_cuts_our_view(self):
        # Each new connection of the reporter's is restricted the moment it
        # appears, or destroyed: the recording it last saw stays listed,
        # under its own pid, in every line.
        recorder = self.server.spawn(["pw-record", "-P",
                                      "{ application.id = org.example.Hidden }", os.devnull])
        self.entry_when(recorder.pid, lambda e: e["isRunningInput"])
        objects = json.loads(self.run_tool("pw-dump"))
        client = next(o["id"] for o in objects if o["type"].endswith(":Client") and
                      o["info"]["props"].get("pipewire.sec.pid") == recorder.pid)
        node = next(o["id"] for o in objects if o["type"].endswith(":Node") and
                    o["info"]["props"].get("client.id") == client)
        reporter = str(self.reporter.proc.pid)
        # From inside a sandbox too: the access module marks it flatpak, and
        # the session manager's default rules grant it read and execute on
        # everything, which is all that destroying an object takes.
        sandboxed = can_run(["bwrap", "--unshare-pid", "--ro-bind", "/", "/", "true"])
        if not sandboxed:
            print("bubblewrap cannot make a sandbox here: the sandboxed kicker is not tried")
        for name, args, boxed in (
                ("restricted", ["--restrict", reporter, str(node), str(client)], False),
                ("destroyed", ["--destroy", reporter], False),
                ("restricted from a sandbox", ["--restrict", reporter, str(node), str(client)],
                 True),
                ("destroyed from a sandbox", ["--destroy", reporter], True)):
            if boxed and not sandboxed:
                continue
            with self.subTest(name):
                command = [KICKER_CLIENT] + args
                kicker = self.server.spawn(self.sandbox(command) if boxed else command)
                try:
                    if boxed:
                        self.wait_for_flatpak_client()
                    self.reporter.read_report(timeout=5)
                    for i in range(6):
                        report = self.reporter.read_report(timeout=5)
                        found = entry(report, recorder.pid)
                        self.assertIsNotNone(found, f"line {i}: {report}")
                        self.assertTrue(found["isRunningInput"], f"line {i}")
                        self.assertEqual(found["bundleId"], "org.example.Hidden")
                finally:
                    self.server.stop_client(kicker)
                # Back to its own view.
                self.entry_when(recorder.pid, lambda e: e["isRunningInput"])

    def test_a_recorder_that_claims_an_idle_pulse_client_frames_nobody(self):
        # The victim has one connection to the pulse server and no stream;
        # the recorder claims its pid. Two claims, one connection: the
        # recording goes under the pulse server, never the victim.
        victim = self.server.spawn(["pactl", "subscribe"])
        time.sleep(1)
        self.server.spawn(["parecord", os.devnull],
                          env={"PULSE_PROP": f"application.process.id={victim.pid}"})
        pulse = self.server.daemon_pid("pipewire-pulse")
        self.entry_when(pulse, lambda e: e["isRunningInput"])
        for i in range(3):
            report = self.reporter.read_report(timeout=5)
            self.assertIsNone(entry(report, victim.pid), f"line {i}: {report}")
            self.assertTrue(entry(report, pulse)["isRunningInput"], f"line {i}")

    def test_a_recorder_whose_claimed_helper_exits_stays_listed(self):
        # The helper's own connection claims another pid, so the recorder's
        # claim of it is confirmed; then the helper exits, its pid claimed
        # by a client that stays. That is no client closing.
        helper = self.server.spawn(["pactl", "subscribe"],
                                   env={"PULSE_PROP": "application.process.id=1"})
        time.sleep(1)
        self.server.spawn(["parecord", os.devnull],
                          env={"PULSE_PROP": f"application.process.id={helper.pid}"})
        self.entry_when(helper.pid, lambda e: e["isRunningInput"])
        self.server.stop_client(helper)
        pulse = self.server.daemon_pid("pipewire-pulse")
        self.reporter.read_report(timeout=5)  # may have been made as it exited
        for i in range(4):
            report = self.reporter.read_report(timeout=5)
            found = entry(report, pulse)
            self.assertTrue(found and found["isRunningInput"], f"line {i}: {report}")

    def test_a_flood_of_updates_hides_no_recording(self):
        # Idle streams whose properties change 5,000 times a second in all,
        # beside a recorder.
        self.server.spawn([CAPTURE_CLIENT, "--flood", "1", "--connections", "5",
                           "--stream", "node.target=0", "org.example.Flood"])
        recorder = self.server.spawn(["pw-record", os.devnull])
        self.entry_when(recorder.pid, lambda e: e["isRunningInput"])
        for i in range(10):
            found = entry(self.reporter.read_report(timeout=5), recorder.pid)
            self.assertIsNotNone(found, f"report {i} lost the recorder")
            self.assertTrue(found["isRunningInput"], f"report {i}")

    def test_recordings_that_hide_are_listed(self):
        cases = [
            ("a recorder that calls itself video once linked", self.class_changed_after_linking),
            ("a recorder that passes for a device node of its own",
             self.recorder_with_a_device_of_its_own),
            ("a pulse level meter asking for peaks at 48 kHz", self.disguised_level_meter),
            ("a pulse recorder at 999 frames a second", self.pulse_recorder_at_a_low_rate),
            ("a native recorder at a meter's rate", self.native_recorder_at_a_meter_rate),
            ("a native recorder that publishes a meter's format",
             self.native_recorder_that_publishes_a_meters_format),
            ("a recorder that runs only between reports",
             self.recorder_that_runs_between_reports),
            ("the monitor of a pulse null sink the microphone feeds",
             self.monitor_of_a_pulse_null_sink_fed_by_a_loopback),
            ("the monitor of a lingering sink the microphone feeds",
             self.monitor_of_a_lingering_sink),
        ]
        for name, set_up in cases:
            with self.subTest(name):
                proc, path = set_up()
                try:
                    found = self.entry_when(proc.pid, lambda e: e["isRunningInput"])
                    self.assertEqual(found["path"], path)
                    # And in every report after it.
                    for _ in range(3):
                        self.assertTrue(entry(self.reporter.read_report(timeout=5),
                                              proc.pid)["isRunningInput"])
                finally:
                    self.server.stop_client(proc)
                    self.doCleanups_for_case()

    def doCleanups_for_case(self):
        """Undoes a case's modules now, not at the end of the test."""
        while self._cleanups and self._cleanups[-1][0] is subprocess.run:
            function, args, kwargs = self._cleanups.pop()
            function(*args, **kwargs)


if __name__ == "__main__":
    unittest.main()
