#!/usr/bin/python3
"""scripts/package.sh for real, for one Debian release, on a fresh copy of the source tree.

The copy has no build folder (as a fresh clone): the script builds in a clean root of the release
with Debian's flags, and that build must print no warning. Each package is then installed with
apt into a clean root of the same release, used there, and purged: nothing of it may be left.
Skipped inside a root of scripts/chroot.sh (roots are made on the machine itself).

    release_package_test.py --release bookworm|trixie --server-url URL [TestClass]
"""

import argparse
import os
import re
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_support import run_tests, scratch  # noqa: E402

ARGS = None
ROOT = Path(__file__).resolve().parents[2]
VERSION_IDS = {"bookworm": "12", "trixie": "13"}
AGENT_MESSAGE = "vendaro-backup: Keine grafische Sitzung gefunden"


def run(command, timeout=3000, **kwargs):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=timeout, **kwargs)


def control_field(deb, field):
    return run(["dpkg-deb", "--field", deb, field]).stdout.strip()


def in_clean_root(folder, script):
    """Runs a shell script in a clean root of the release (minbase, none of the build tools), with
    FOLDER (the packages) at its own path."""
    return run([ROOT / "scripts/chroot.sh", "run", ARGS.release, "--base", "--bind", folder, "--",
                "/bin/sh", "-euxc", script, "sh", folder], timeout=1200)


_built = {}


def built():
    """The tree copied without build/ and .git, and package.sh's run on it: (result, log, out folder)."""
    if not _built:
        tree = scratch() / "tree"
        tree.mkdir()
        tar = subprocess.Popen(["tar", "-C", ROOT, "--exclude=./build", "--exclude=./build-*", "--exclude=./.git",
                                "--exclude=__pycache__", "-cf", "-", "."], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-C", tree, "-xf", "-"], stdin=tar.stdout, check=True)
        tar.stdout.close()
        assert tar.wait() == 0
        env = dict(os.environ, SOURCE_DATE_EPOCH="1781870400")
        result = run([tree / "scripts/package.sh", "--release", ARGS.release,
                      f"-DVENDARO_SERVER_URL={ARGS.server_url}"], env=env, stdin=subprocess.DEVNULL)
        _built.update(result=result, log=result.stdout + result.stderr, out=tree / "build/package" / ARGS.release)
    return _built


def deb(name):
    [path] = built()["out"].glob(f"{name}_*.deb")
    return path


@unittest.skipIf(os.environ.get("VENDARO_CHROOT"), "inside a root of scripts/chroot.sh")
class ReleasePackages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        result = built()["result"]
        if result.returncode != 0:
            raise AssertionError(f"package.sh failed:\n{built()['log'][-20000:]}")

    def test_the_clean_build_with_debian_flags_prints_no_warning(self):
        log = built()["log"]
        commands = (built()["out"] / "compile_commands.json").read_text()
        for flag in ("-D_FORTIFY_SOURCE=", "-fstack-protector-strong", "-O2"):
            self.assertIn(flag, commands, "the build did not use Debian's flags")
        # The compilers' and CMake's warnings; lintian's are its own ("W: package: tag").
        warnings = [line for line in log.splitlines()
                    if re.search(r"warning:|CMake Warning", line, re.IGNORECASE) and not re.match(r"[EWINPXO]: ", line)]
        self.assertEqual(warnings, [])

    def test_versions_name_the_release_and_sort_for_an_upgrade(self):
        suffix = f"~deb{VERSION_IDS[ARGS.release]}u1"
        host = re.sub(r"[^a-z0-9]+", ".", re.sub(r"^https://|:8443$", "", ARGS.server_url).lower()).strip(".")
        agent = control_field(deb("vendaro-backup"), "Version")
        server = control_field(deb("vendaro-backup-server"), "Version")
        self.assertRegex(agent, rf"^\d+\.\d+\.\d+\+{re.escape(host)}-1{re.escape(suffix)}$")
        self.assertRegex(server, rf"^\d+\.\d+\.\d+-1{re.escape(suffix)}$")
        # Against the same build for the neighbouring releases and a rebuild: the release counts
        # before the revision (--revision), the build number before both.
        base, number = agent[: -len(suffix)], int(VERSION_IDS[ARGS.release])
        cases = [(f"{base}~deb{number + 1}u1", "lt"), (f"{base}~deb{number - 1}u9", "gt"),
                 (f"{base}~deb{number}u2", "lt"), (f"{base[:-2]}-2{suffix}", "lt")]
        for other, relation in cases:
            with self.subTest(other=other):
                self.assertEqual(run(["dpkg", "--compare-versions", agent, relation, other]).returncode, 0,
                                 f"{agent} {relation} {other}")

    def test_the_agent_installs_runs_without_a_display_and_purges_without_a_trace(self):
        package = deb("vendaro-backup")
        # Without Recommends: Depends alone must bring the Qt plugins the tray icon needs.
        script = r"""
        cd "$1"
        apt-get update -q
        apt-get install -y -q --no-install-recommends ./vendaro-backup_*.deb
        dpkg-query -L vendaro-backup > files.txt
        ls /usr/lib/*/qt6/plugins/iconengines/libqsvgicon.so /usr/lib/*/qt6/plugins/imageformats/libqsvg.so \
           /usr/lib/*/qt6/plugins/platforms/libqxcb.so
        vendaro-backup-sync --help > help.txt
        mkdir -p /home/kasse
        status=0; HOME=/home/kasse vendaro-backup-sync --status > status.txt 2>&1 || status=$?
        echo "$status" > status-code.txt
        status=0; env -u DISPLAY -u WAYLAND_DISPLAY vendaro-backup 2> agent.txt || status=$?
        echo "$status" > agent-status.txt
        apt-get purge -y -q vendaro-backup
        # A folder that stays must belong to another package; a file must not stay at all.
        while read -r path; do
          if [ -d "$path" ]; then
            dpkg-query -S "$path" >/dev/null 2>&1 || { echo "$path"; ls -A "$path"; }
          elif [ -e "$path" ] || [ -L "$path" ]; then
            echo "$path"
          fi
        done < files.txt > left.txt
        dpkg-query -W -f='${Status}\n' vendaro-backup > after.txt 2>&1 || true
        """
        folder = scratch() / "agent-install"
        folder.mkdir()
        (folder / package.name).write_bytes(package.read_bytes())
        result = in_clean_root(folder, script)
        self.assertEqual(result.returncode, 0, result.stdout[-6000:] + result.stderr[-6000:])
        text = lambda name: (folder / name).read_text()  # noqa: E731

        self.assertIn("/usr/bin/vendaro-backup-sync", text("files.txt"))
        self.assertRegex(text("help.txt"), r"^Aufruf:")
        # A fresh home has no backup: CRITICAL or UNKNOWN, as a monitoring plugin says it.
        self.assertIn(text("status-code.txt").strip(), ("2", "3"), text("status.txt"))
        self.assertNotEqual(text("status.txt").strip(), "")
        self.assertEqual(text("agent-status.txt").strip(), "1")
        self.assertIn(AGENT_MESSAGE, text("agent.txt"))
        self.assertEqual(text("left.txt"), "", "files of the package left after purge")
        self.assertNotIn("install ok", text("after.txt"))

    def test_the_server_kit_installs_and_purges(self):
        package = deb("vendaro-backup-server")
        folder = scratch() / "server-install"
        folder.mkdir()
        (folder / package.name).write_bytes(package.read_bytes())
        script = r"""
        cd "$1"
        apt-get update -q
        apt-get install -y -q ./vendaro-backup-server_*.deb
        dpkg-query -W -f='${Status}\n' vendaro-backup-server
        apt-get purge -y -q vendaro-backup-server
        ! dpkg-query -W -f='${Status}\n' vendaro-backup-server 2>/dev/null | grep -q 'install ok'
        """
        result = in_clean_root(folder, script)
        self.assertEqual(result.returncode, 0, result.stdout[-6000:] + result.stderr[-6000:])
        self.assertIn("install ok installed", result.stdout)

    def test_the_dependencies_name_the_qt_plugins(self):
        depends = control_field(deb("vendaro-backup"), "Depends")
        recommends = control_field(deb("vendaro-backup"), "Recommends")
        self.assertIn("qt6-svg-plugins | libqt6svg6", depends)
        self.assertIn("qt6-wayland", depends + recommends)
        # Built against this release's libraries (ICU 72 on Debian 12, 76 on 13).
        icu = {"bookworm": "libicu72", "trixie": "libicu76"}[ARGS.release]
        self.assertIn(icu, depends)


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--release", required=True, choices=sorted(VERSION_IDS))
    parser.add_argument("--server-url", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.exit(run_tests(rest))


if __name__ == "__main__":
    main()
