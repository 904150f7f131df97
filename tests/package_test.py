"""What `cmake --install` and the Debian package hold, from this build:
exactly the listed files, the binary stripped in the package, Depends
computed from its libraries, and lintian silent but for the one warning
that only an upload to Debian itself can answer."""

import os
import shutil
import subprocess
import tempfile
import unittest

BUILD = os.environ["CENSUS_BUILD_DIR"]
DOC = "usr/share/doc/audio-census"
INSTALLED = ["usr/bin/audio-census", f"{DOC}/host.js", f"{DOC}/host.py",
             f"{DOC}/protocol.md", f"{DOC}/snapshot.schema.json",
             "usr/share/man/man1/audio-census.1.gz"]
PACKAGED = INSTALLED + [f"{DOC}/changelog.Debian.gz", f"{DOC}/copyright"]


def files_below(root):
    return sorted(os.path.relpath(os.path.join(d, f), root)
                  for d, _, names in os.walk(root) for f in names)


class Install(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="census-package-")
        self.addCleanup(shutil.rmtree, self.dir)

    def test_cmake_install_puts_the_binary_and_the_host_docs(self):
        subprocess.run(["cmake", "--install", BUILD, "--prefix", os.path.join(self.dir, "usr")],
                       check=True, stdout=subprocess.DEVNULL)
        self.assertEqual(files_below(self.dir), INSTALLED)

    def test_debian_package(self):
        for tool in ("dpkg-deb", "dpkg-shlibdeps", "lintian"):
            if not shutil.which(tool):
                self.skipTest(f"no {tool} (Debian: dpkg-dev, lintian)")
        subprocess.run(["cpack", "-G", "DEB", "--config", os.path.join(BUILD, "CPackConfig.cmake"),
                        "-B", self.dir], check=True, stdout=subprocess.DEVNULL)
        debs = [f for f in os.listdir(self.dir) if f.endswith(".deb")]
        self.assertEqual(len(debs), 1, debs)
        deb = os.path.join(self.dir, debs[0])
        field = lambda name: subprocess.run(["dpkg-deb", "-f", deb, name], check=True,
                                            capture_output=True, text=True).stdout.strip()
        self.assertEqual(debs[0], f"audio-census_{field('Version')}_{field('Architecture')}.deb")
        self.assertRegex(field("Version"), r"^\d+\.\d+\.\d+-1$")
        depends = [d.split()[0] for d in field("Depends").split(", ")]
        # What the binary links, and what the library loads at run time.
        self.assertIn("libpipewire-0.3-0", depends)
        self.assertIn("pipewire", depends)
        self.assertTrue(field("Maintainer") and field("Description"))

        listing = subprocess.run(["dpkg-deb", "-c", deb], check=True, capture_output=True,
                                 text=True).stdout.splitlines()
        files = sorted(line.split()[-1].removeprefix("./") for line in listing
                       if not line.startswith("d"))
        self.assertEqual(files, sorted(PACKAGED))

        tree = os.path.join(self.dir, "tree")
        subprocess.run(["dpkg-deb", "-x", deb, tree], check=True)
        binary = os.path.join(tree, "usr/bin/audio-census")
        self.assertTrue(os.access(binary, os.X_OK))
        sections = subprocess.run(["readelf", "-S", binary], check=True, capture_output=True,
                                  text=True).stdout
        self.assertNotIn(".debug_info", sections)
        self.assertNotIn(".symtab", sections)

        # A first upload to Debian closes an ITP bug; a package built here has
        # none to close.
        lint = subprocess.run(["lintian", "--fail-on", "error,warning",
                               "--suppress-tags", "initial-upload-closes-no-bugs", deb],
                              capture_output=True, text=True)
        self.assertEqual(lint.returncode, 0, lint.stdout + lint.stderr)
        self.assertEqual(lint.stdout.strip(), "", "lintian says more than the one warning it may")


if __name__ == "__main__":
    unittest.main()
