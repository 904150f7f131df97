"""scripts/packages.sh with stand-ins for dpkg-query, apt-get and id on PATH:
every path of ensure_packages says what it does and never ends silently."""

import os
import subprocess
import tempfile
import textwrap
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
PACKAGES_SH = os.path.join(HERE, "..", "scripts", "packages.sh")

STAND_INS = {
    # Knows the packages in $INSTALLED; fails for others, as the real one
    # does for a package it has never seen.
    "dpkg-query": """\
        #!/bin/sh
        for p in $INSTALLED; do
          [ "$p" = "$3" ] && { printf installed; exit 0; }
        done
        echo "dpkg-query: no packages found matching $3" >&2
        exit 1
        """,
    "id": """\
        #!/bin/sh
        echo "$FAKE_UID"
        """,
    "apt-get": """\
        #!/bin/sh
        echo "$*" >> "$APT_LOG"
        if [ -n "$APT_FAILS" ] && [ "$1" != update ]; then
          echo "E: Unable to locate package nosuch" >&2
          exit 100
        fi
        echo "apt's progress on standard output"
        """,
}

# name, installed, uid, apt fails, expected status, expected apt calls,
# texts on stderr
CASES = [
    ("installed", "cmake g++", 0, False, 0, [], []),
    ("missing as root", "cmake", 0, False, 0,
     ["update -q", "install -y -q g++"], ["installing Debian packages: g++"]),
    ("missing as another user", "", 1000, False, 1,
     [], ["sudo apt-get install -y cmake g++"]),
    ("apt failing", "", 0, True, 1,
     ["update -q", "install -y -q cmake g++"],
     ["E: Unable to locate package nosuch", "installing cmake g++ failed"]),
]


class EnsurePackages(unittest.TestCase):
    def run_case(self, installed, uid, apt_fails):
        bin_dir = tempfile.mkdtemp(prefix="census-packages-")
        for name, body in STAND_INS.items():
            path = os.path.join(bin_dir, name)
            with open(path, "w") as f:
                f.write(textwrap.dedent(body))
            os.chmod(path, 0o755)
        log = os.path.join(bin_dir, "apt.log")
        env = {
            "PATH": bin_dir + ":/usr/bin:/bin",
            "INSTALLED": installed,
            "FAKE_UID": str(uid),
            "APT_LOG": log,
            "APT_FAILS": "1" if apt_fails else "",
        }
        # As the quick-start scripts use it: sourced under set -euo pipefail.
        script = f'set -euo pipefail; . "{PACKAGES_SH}"; ensure_packages cmake g++; echo carried on'
        proc = subprocess.run(["bash", "-c", script], env=env, capture_output=True, text=True)
        calls = open(log).read().splitlines() if os.path.exists(log) else []
        subprocess.run(["rm", "-rf", bin_dir], check=True)
        return proc, calls

    def test_every_path(self):
        for name, installed, uid, apt_fails, status, apt_calls, errors in CASES:
            with self.subTest(name):
                proc, calls = self.run_case(installed, uid, apt_fails)
                self.assertEqual(proc.returncode, status, proc.stderr)
                self.assertEqual(calls, apt_calls)
                for text in errors:
                    self.assertIn(text, proc.stderr)
                if status == 0:
                    self.assertEqual(proc.stdout, "carried on\n")
                else:
                    self.assertEqual(proc.stdout, "")
                    self.assertNotEqual(proc.stderr.strip(), "", "ended silently")
                if not errors:
                    self.assertEqual(proc.stderr, "")


if __name__ == "__main__":
    unittest.main()
