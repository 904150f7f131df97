"""The reporter against a real, private PipeWire server."""

import os
import subprocess
import time
import unittest

from census_case import CensusOnPipeWire, entry

PW_CAT = os.path.realpath("/usr/bin/pw-cat")
PACAT = os.path.realpath("/usr/bin/pacat")


class Streams(CensusOnPipeWire):
    def test_recorder_is_running_input_with_pid_path_and_app_id(self):
        rec = self.record('{ application.id = "org.example.Recorder" }')
        found = self.entry_when(rec.pid, lambda e: e["isRunningInput"])
        self.assertEqual(found, {"pid": rec.pid, "bundleId": "org.example.Recorder",
                                 "path": PW_CAT, "isRunningInput": True})

    def test_player_is_listed_without_running_input(self):
        play = self.server.spawn(["pw-play", self.server.silence()])
        found = self.entry_when(play.pid)
        self.assertEqual(found["path"], PW_CAT)
        self.assertFalse(found["isRunningInput"])
        # and stays so once its stream runs
        time.sleep(1)
        self.assertFalse(self.entry_when(play.pid)["isRunningInput"])

    def link_by_hand(self, name, source, *properties):
        """A capture stream that the session manager leaves alone, linked by
        hand from `source`'s ports."""
        proc = self.record(f"{{ node.autoconnect = false node.name = {name} {' '.join(properties)} }}")
        out = "monitor" if source == "test-sink" else "capture"
        deadline = time.monotonic() + 10
        for channel in ("FL", "FR"):
            while subprocess.run(["pw-link", f"{source}:{out}_{channel}", f"{name}:input_{channel}"],
                                 env=self.server.env, capture_output=True).returncode != 0:
                self.assertLess(time.monotonic(), deadline, "could not link")
                time.sleep(0.1)
        return proc

    def test_running_input_is_a_link_from_an_input_whatever_the_flags_say(self):
        by_property = self.record("{ stream.capture.sink = true }", target="test-sink")
        by_link = self.link_by_hand("sink-recorder", "test-sink")
        control = self.link_by_hand("source-recorder", "test-source")
        # Flags a client sets on its own stream change nothing.
        flagged = [self.link_by_hand("monitor-flagged", "test-source", "stream.monitor = true"),
                   self.link_by_hand("sink-flagged", "test-source", "stream.capture.sink = true")]
        self.entry_when(control.pid, lambda e: e["isRunningInput"])
        time.sleep(1)
        everyone = [by_property, by_link, control] + flagged
        report = self.report_where(lambda r: all(entry(r, p.pid) for p in everyone))
        for proc in (by_property, by_link):
            self.assertFalse(entry(report, proc.pid)["isRunningInput"], proc.args)
        for proc in [control] + flagged:
            self.assertTrue(entry(report, proc.pid)["isRunningInput"], proc.args)

    def test_client_that_exits_leaves_by_the_next_report(self):
        rec = self.record()
        self.entry_when(rec.pid)
        self.server.stop_client(rec)
        self.reporter.read_report(timeout=5)  # may have been taken just before
        self.assertIsNone(entry(self.reporter.read_report(timeout=5), rec.pid))

    def test_reporter_lists_neither_itself_nor_clients_without_audio(self):
        rec = self.record()
        report = self.report_where(lambda r: entry(r, rec.pid))
        pids = {p["pid"] for p in report["processes"]}
        self.assertEqual(pids, {rec.pid})


class ThroughThePulseServer(CensusOnPipeWire):
    pulse = True

    def test_pulse_client_is_listed_with_its_own_pid(self):
        rec = self.server.spawn(["parecord", os.devnull])
        found = self.entry_when(rec.pid, lambda e: e["isRunningInput"])
        self.assertEqual(found["path"], PACAT)
        pulse_pid = self.server.daemon_pid("pipewire-pulse")
        self.assertNotIn(pulse_pid, {p["pid"] for p in self.reporter.read_report(5)["processes"]})


class ServerComesAndGoes(CensusOnPipeWire):
    def test_reports_go_on_empty_while_gone_and_find_clients_again(self):
        rec = self.record()
        self.entry_when(rec.pid)
        self.server.kill()
        # Empty, still supported, still every 2 s or so.
        self.report_where(lambda r: r["processes"] == [])
        _, t0 = self.reporter.read_line(timeout=5)
        line, t1 = self.reporter.read_line(timeout=5)
        self.assertEqual(line, b'{"supported":true,"processes":[]}\n')
        self.assertLess(t1 - t0, 3.5)
        self.server.start()
        again = self.record('{ application.id = "org.example.Again" }')
        found = self.entry_when(again.pid, lambda e: e["isRunningInput"])
        self.assertEqual(found["bundleId"], "org.example.Again")


if __name__ == "__main__":
    unittest.main()
