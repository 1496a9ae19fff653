#!/usr/bin/python3
"""The installed layout, checked the way a distribution and a desktop read it.

Installs the build tree with `cmake --install` into temporary folders (a DESTDIR with prefix
/usr, as the .deb is staged, and a real prefix of its own where the units must name a program
that exists) and runs the freedesktop and systemd validators on what landed there.

    install_layout_test.py --cmake CMAKE --build-dir DIR --config CFG --version X.Y.Z [TestClass]
"""

import argparse
import configparser
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_support import run_tests, scratch  # noqa: E402

ARGS = None
APP_ID = "de.vendaro.Backup"
PROGRAMS = {"vendaro-backup", "vendaro-backup-sync"}
USER_UNITS = "lib/systemd/user"
XML_LANG = "{http://www.w3.org/XML/1998/namespace}lang"

def run_install(prefix, destdir=None):
    env = dict(os.environ)
    env.pop("DESTDIR", None)
    if destdir is not None:
        env["DESTDIR"] = str(destdir)
    return subprocess.run([ARGS.cmake, "--install", ARGS.build_dir, "--config", ARGS.config, "--prefix", str(prefix)],
                          env=env, capture_output=True, text=True)


_installs = {}


def installed(kind):
    """'staged': DESTDIR/usr as cpack lays it out; 'prefix': a real prefix. Installed once per run."""
    if kind not in _installs:
        if kind == "staged":
            destdir = scratch() / "staged"
            result = run_install("/usr", destdir)
            root = destdir / "usr"
        else:
            root = scratch() / "prefix"
            result = run_install(root)
        if result.returncode != 0:
            raise AssertionError(f"cmake --install failed:\n{result.stdout}\n{result.stderr}")
        _installs[kind] = root
    return _installs[kind]


def read_ini(path):
    """Desktop entries and unit files: groups of Key=Value, '#' comments, case-sensitive keys."""
    parser = configparser.ConfigParser(interpolation=None, strict=False, delimiters=("=",), comment_prefixes=("#",))
    parser.optionxform = str
    with open(path, encoding="utf-8") as f:
        parser.read_file(f)
    return parser


def private_env(home):
    """A run of a validator that reads nothing of the real user's configuration."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C.UTF-8", "HOME": str(home),
           "XDG_CONFIG_HOME": str(home / ".config"), "XDG_DATA_HOME": str(home / ".local/share"),
           "XDG_RUNTIME_DIR": str(home / "runtime")}
    (home / "runtime").mkdir(parents=True, exist_ok=True, mode=0o700)
    return env


class InstalledLayout(unittest.TestCase):
    def test_every_file_lands_under_the_prefix_with_its_mode(self):
        root = installed("staged")
        destdir = root.parent
        expected = {
            "bin/vendaro-backup": 0o755,
            "bin/vendaro-backup-sync": 0o755,
            f"share/applications/{APP_ID}.desktop": 0o644,
            f"share/metainfo/{APP_ID}.metainfo.xml": 0o644,
            f"share/icons/hicolor/scalable/apps/{APP_ID}.svg": 0o644,
            f"share/icons/hicolor/scalable/apps/{APP_ID}-symbolic.svg": 0o644,
            f"{USER_UNITS}/vendaro-backup-sync.service": 0o644,
            f"{USER_UNITS}/vendaro-backup-sync.timer": 0o644,
            "share/doc/vendaro-backup/copyright": 0o644,
            "share/doc/vendaro-backup/changelog.Debian.gz": 0o644,
            "share/man/man1/vendaro-backup.1.gz": 0o644,
            "share/man/man1/vendaro-backup-sync.1.gz": 0o644,
        }
        for relative, mode in expected.items():
            with self.subTest(file=relative):
                path = root / relative
                self.assertTrue(path.is_file(), f"{relative} is not installed")
                self.assertEqual(path.stat().st_mode & 0o777, mode, relative)

        # Nothing may escape the prefix (an absolute DESTINATION would, and would hit the real
        # system without DESTDIR), and the package enables no unit by shipping a .wants link.
        for path in destdir.rglob("*"):
            self.assertTrue(path.is_relative_to(root), f"{path} is outside the prefix")
            self.assertFalse(path.name.endswith(".wants"), f"{path} would enable a unit")
            self.assertFalse(path.is_symlink(), f"{path} is a link")

    def test_changelog_carries_the_project_version_without_a_timestamp(self):
        changelog = installed("staged") / "share/doc/vendaro-backup/changelog.Debian.gz"
        header = changelog.read_bytes()[:10]
        self.assertEqual(header[4:8], b"\0\0\0\0", "gzip header holds a modification time (gzip -n)")
        first = gzip.decompress(changelog.read_bytes()).decode("utf-8").splitlines()[0]
        # The version carries the server's host: vendaro-backup (0.1.0+kasse.example.de-1)
        self.assertRegex(first, rf"^vendaro-backup \({re.escape(ARGS.version)}(\+[a-z0-9.]+)?-\d+\) ")


class DesktopEntry(unittest.TestCase):
    def setUp(self):
        self.root = installed("staged")
        self.entry_path = self.root / f"share/applications/{APP_ID}.desktop"

    def test_passes_desktop_file_validate(self):
        result = subprocess.run(["desktop-file-validate", str(self.entry_path)], capture_output=True, text=True)
        # It exits 0 on hints too; a clean file prints nothing.
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))

    def test_starts_an_installed_program_and_shows_an_installed_icon(self):
        entry = read_ini(self.entry_path)["Desktop Entry"]
        self.assertEqual(entry["Exec"], "vendaro-backup", "the agent takes no arguments; found on PATH")
        self.assertTrue((self.root / "bin" / entry["Exec"]).is_file())
        self.assertTrue((self.root / f"share/icons/hicolor/scalable/apps/{entry['Icon']}.svg").is_file())
        # The agent has no window: a launch cursor would spin until it times out.
        self.assertEqual(entry["StartupNotify"], "false")
        self.assertEqual(entry["X-GNOME-UsesNotifications"], "true")


class AppStreamData(unittest.TestCase):
    def setUp(self):
        self.root = installed("staged")
        self.metainfo = self.root / f"share/metainfo/{APP_ID}.metainfo.xml"

    def test_passes_appstreamcli_validation(self):
        home = scratch() / "appstream-home"
        for command in (["validate", "--no-net", str(self.metainfo)],
                        # The tree check also follows the launchable to the installed desktop entry.
                        ["validate-tree", "--no-net", str(self.root)]):
            with self.subTest(command=command[0]):
                result = subprocess.run(["appstreamcli", *command], capture_output=True, text=True,
                                        env=private_env(home))
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_describes_what_is_installed(self):
        component = ET.parse(self.metainfo).getroot()
        self.assertEqual(component.get("type"), "desktop-application")
        self.assertEqual(component.findtext("id"), APP_ID)
        launchable = component.find("launchable[@type='desktop-id']")
        self.assertTrue((self.root / "share/applications" / launchable.text).is_file(), launchable.text)
        provided = {binary.text for binary in component.findall("provides/binary")}
        self.assertEqual(provided, {path.name for path in (self.root / "bin").iterdir()})
        self.assertEqual(provided, PROGRAMS)
        # The newest release comes first; a version bump without a release entry fails here.
        self.assertEqual(component.find("releases/release").get("version"), ARGS.version)

    def test_speaks_german_and_english(self):
        component = ET.parse(self.metainfo).getroot()
        # None: the untranslated (English) text.
        for path in ("name", "summary", "description/p"):
            with self.subTest(element=path):
                self.assertEqual({node.get(XML_LANG) for node in component.findall(path)}, {None, "de"})


class SystemdUnits(unittest.TestCase):
    def unit(self, root, name):
        return read_ini(root / USER_UNITS / name)

    def test_service_starts_the_command_of_its_own_prefix(self):
        for kind, program in (("staged", "/usr/bin/vendaro-backup-sync"),
                              ("prefix", f"{installed('prefix')}/bin/vendaro-backup-sync")):
            with self.subTest(install=kind):
                service = self.unit(installed(kind), "vendaro-backup-sync.service")["Service"]
                self.assertEqual(service["Type"], "oneshot")
                self.assertEqual(service["ExecStart"], f"{program} --quiet")

    def test_timer_is_hourly_and_can_be_enabled(self):
        timer = self.unit(installed("staged"), "vendaro-backup-sync.timer")
        self.assertEqual(timer["Timer"]["OnCalendar"], "hourly")
        self.assertEqual(timer["Timer"]["Persistent"], "true")
        self.assertIn("RandomizedDelaySec", timer["Timer"])
        # Without an [Install] section `systemctl --user enable` refuses the timer.
        self.assertEqual(timer["Install"]["WantedBy"], "timers.target")

    def test_prefix_that_the_unit_cannot_name_fails_the_install(self):
        for name in ("with blank", "per%cent", "dol$lar", 'quo"te', "back\\slash"):
            with self.subTest(prefix=name):
                destdir = Path(tempfile.mkdtemp(dir=scratch()))
                result = run_install(f"/opt/{name}", destdir)
                self.assertNotEqual(result.returncode, 0, result.stdout)
                self.assertEqual(list(destdir.rglob("*.service")), [])

    @unittest.skipUnless(shutil.which("systemd-analyze"), "systemd-analyze is not installed")
    def test_units_pass_systemd_analyze_verify(self):
        # A real prefix: verify also checks that ExecStart names an executable file.
        root = installed("prefix")
        units = [str(root / USER_UNITS / name) for name in ("vendaro-backup-sync.service", "vendaro-backup-sync.timer")]
        result = subprocess.run(["systemd-analyze", "--user", "--man=no", "verify", *units], capture_output=True,
                                text=True, env=private_env(scratch() / "systemd-home"))
        self.assertEqual((result.returncode, result.stdout + result.stderr), (0, ""))


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--cmake", required=True)
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--config", default="")
    parser.add_argument("--version", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.exit(run_tests(rest))


if __name__ == "__main__":
    main()
