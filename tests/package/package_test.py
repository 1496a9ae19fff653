#!/usr/bin/python3
"""The two Debian packages, checked the way an administrator meets them.

The agent's package is packed by cpack from the build tree under test (as scripts/package.sh
does after its Release build), the server kit's by scripts/package-server.sh; lintian must find
no error and no missing manual page in either. The server package is unpacked into a temporary
root (never installed into this machine) and its own vendaro-serve renders the nginx site and
tests it with nginx -t. scripts/package.sh must refuse to build without a server address.

    package_test.py --build-dir DIR --server-url URL [TestClass]
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from package_support import run_tests, scratch  # noqa: E402

ARGS = None
ROOT = Path(__file__).resolve().parents[2]

def run(command, **kwargs):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=600, **kwargs)


def lintian_tags(deb):
    """(tag kind, tag name) pairs of lintian's report; the run itself must work."""
    result = run(["lintian", "--no-tag-display-limit", deb])
    tags = re.findall(r"^([EWIPXO]): \S+: (\S+)", result.stdout, re.MULTILINE)
    if result.returncode not in (0, 1, 2) or (result.returncode != 0 and not tags):
        raise AssertionError(f"lintian failed to run:\n{result.stdout}\n{result.stderr}")
    return tags, result.stdout


def control_field(deb, field):
    return run(["dpkg-deb", "--field", deb, field]).stdout.strip()


_debs = {}


def agent_deb():
    if "agent" not in _debs:
        out = scratch() / "agent"
        result = run(["cpack", "-G", "DEB", "--config", Path(ARGS.build_dir) / "CPackConfig.cmake", "-B", out])
        if result.returncode != 0:
            raise AssertionError(f"cpack failed:\n{result.stdout}\n{result.stderr}")
        [_debs["agent"]] = out.glob("vendaro-backup_*.deb")
    return _debs["agent"]


def server_deb():
    if "server" not in _debs:
        result = run([ROOT / "scripts/package-server.sh", scratch() / "server"])
        if result.returncode != 0:
            raise AssertionError(f"package-server.sh failed:\n{result.stdout}\n{result.stderr}")
        _debs["server"] = Path(result.stdout.strip().splitlines()[-1])
    return _debs["server"]


class LintianClean:
    """lintian finds no error and no missing manual page."""

    def test_lintian_finds_no_error_and_no_missing_manual_page(self):
        tags, report = lintian_tags(self.deb)
        self.assertEqual([tag for kind, tag in tags if kind == "E"], [], report)
        self.assertNotIn("no-manual-page", {tag for _, tag in tags}, report)


class AgentPackage(LintianClean, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.deb = agent_deb()

    def test_names_its_server_in_version_and_description(self):
        deb = self.deb
        host = re.sub(r"[^a-z0-9]+", ".", re.sub(r"^https://|:8443$", "", ARGS.server_url).lower()).strip(".")
        version = control_field(deb, "Version")
        self.assertRegex(version, rf"^\d+\.\d+\.\d+\+{re.escape(host)}-\d+(~deb\d+u\d+)?$")
        self.assertIn(f"_{version}_", deb.name)
        self.assertIn(f"Server: {ARGS.server_url}", control_field(deb, "Description"))

    def test_installs_german_manual_pages_for_both_programs(self):
        listing = run(["dpkg-deb", "--contents", self.deb]).stdout
        root = scratch() / "agent-root"
        run(["dpkg-deb", "--extract", self.deb, root])
        for program in ("vendaro-backup", "vendaro-backup-sync"):
            with self.subTest(program=program):
                self.assertIn(f"./usr/bin/{program}\n", listing)
                page = root / f"usr/share/man/man1/{program}.1.gz"
                self.assertTrue(page.is_file(), listing)
                text = run(["man", "-l", "-P", "cat", page], env=dict(os.environ, MANWIDTH="100")).stdout
                self.assertIn("BEZEICHNUNG", text)
                self.assertIn(f"{program} - ", text)


class ServerPackage(LintianClean, unittest.TestCase):
    """The kit as the package lays it out, unpacked into a temporary root."""

    @classmethod
    def setUpClass(cls):
        cls.deb = server_deb()
        cls.root = scratch() / "server-root"
        result = run(["dpkg-deb", "--extract", cls.deb, cls.root])
        if result.returncode != 0:
            raise AssertionError(result.stderr)
        cls.lib = cls.root / "usr/lib/vendaro-backup-server"

    def test_is_architecture_independent_and_depends_on_the_server_side_only(self):
        self.assertEqual(control_field(self.deb, "Architecture"), "all")
        depends = {d.strip().split()[0] for d in control_field(self.deb, "Depends").split(",")}
        self.assertTrue({"nginx", "libnginx-mod-stream", "fcgiwrap", "openssl"} <= depends, depends)
        self.assertFalse({d for d in depends if re.search(r"gcc|g\+\+|clang|qt6|cmake|-dev$", d)}, depends)

    def test_the_service_starts_the_packaged_kit(self):
        unit = (self.root / "usr/lib/systemd/system/vendaro-backup-server.service").read_text()
        program = re.search(r"^ExecStart=(\S+)", unit, re.MULTILINE).group(1)
        self.assertTrue(os.access(self.root / program.lstrip("/"), os.X_OK), program)
        self.assertIn("EnvironmentFile=-/etc/default/vendaro-backup-server", unit)
        self.assertTrue((self.root / "etc/default/vendaro-backup-server").is_file())
        conffiles = run(["sh", "-c", f"dpkg-deb --info '{self.deb}' conffiles"]).stdout
        self.assertIn("/etc/default/vendaro-backup-server", conffiles)

    def test_the_packaged_nginx_site_passes_nginx_t(self):
        work = scratch() / "server-check"
        pki = work / "pki"
        for command in (["client-ca", pki], ["server", pki, "localhost"]):
            result = run([self.lib / "vendaro-pki", *command])
            self.assertEqual(result.returncode, 0, result.stderr)
        args = [self.lib / "vendaro-serve", "--check", "--data", work / "data", "--run", work / "run",
                "--pki", pki, "--listen", "127.0.0.1", "--port", "18443", "--demo-reports"]
        if os.geteuid() == 0:
            args += ["--user", "root"]
        result = run(args)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Konfiguration in Ordnung", result.stdout)
        config = (work / "run/nginx.conf").read_text()
        self.assertIn(str(self.lib / "examples/demo-reports"), config)
        self.assertNotIn("@", re.sub(r"#.*", "", config), "a placeholder was left unrendered")

        # A broken site is reported, not passed: the check is nginx's own.
        broken = work / "broken-pki"
        shutil.copytree(pki, broken)
        (broken / "server.pem").write_text("kein Zertifikat\n")
        result = run([*args[:args.index("--pki") + 1], broken, *args[args.index("--pki") + 2:]])
        self.assertEqual(result.returncode, 1, result.stdout)
        self.assertIn("fehlerhaft", result.stderr)

    def test_the_help_of_every_kit_command_is_german_and_whole(self):
        for command in ("vendaro-serve", "vendaro-publish", "vendaro-dump", "vendaro-pki", "vendaro-fleet",
                        "vendaro-generate", "examples/demo-reports"):
            with self.subTest(command=command):
                # No CGI environment: a terminal call, which must not get a web reply.
                env = {k: v for k, v in os.environ.items() if k not in ("GATEWAY_INTERFACE", "REQUEST_METHOD")}
                result = run([self.lib / command, "--help"], env=env)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertRegex(result.stdout, r"^Aufruf:")
                self.assertNotRegex(result.stdout, r"\b(usage|options|show this help)\b")


class PackageScript(unittest.TestCase):
    def test_refuses_to_build_without_a_server_address(self):
        cases = [
            ([], "Die Adresse des Servers fehlt"),
            (["-DCMAKE_BUILD_TYPE=Release"], "Die Adresse des Servers fehlt"),
            (["-DVENDARO_SERVER_URL=http://kasse.example.de:8443"], "ungültige Server-Adresse"),
            (["-DVENDARO_SERVER_URL=https://kasse.example.de:8443/pfad"], "ungültige Server-Adresse"),
            (["--release", "jessie", "-DVENDARO_SERVER_URL=https://kasse.example.de:8443"], "unbekannte Debian-Version"),
            (["--revision", "0", "-DVENDARO_SERVER_URL=https://kasse.example.de:8443"], "ungültige Revision"),
            (["--revision", "2a", "-DVENDARO_SERVER_URL=https://kasse.example.de:8443"], "ungültige Revision"),
            (["--in-chroot", "-DVENDARO_SERVER_URL=https://kasse.example.de:8443"], "nur in der Umgebung"),
        ]
        # As on the machine itself, also where this runs in a root of scripts/chroot.sh.
        env = {name: value for name, value in os.environ.items() if name != "VENDARO_CHROOT"}
        for args, message in cases:
            with self.subTest(args=args):
                result = run([ROOT / "scripts/package.sh", *args], env=env)
                self.assertEqual(result.returncode, 2, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertNotIn("Debian:", result.stdout, "it must stop before building anything")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--server-url", required=True)
    ARGS, rest = parser.parse_known_args()
    sys.exit(run_tests(rest))


if __name__ == "__main__":
    main()
