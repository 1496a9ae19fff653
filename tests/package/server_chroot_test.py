#!/usr/bin/python3
"""The server package's life in a clean Debian: installed, upgraded, removed and purged with
dpkg in a clean root of scripts/chroot.sh (its cached minimal base, thrown away after each test).

systemd does not run in a chroot. As in a Debian build chroot, the maintainer scripts see
/run/systemd/system and a systemctl that only records its calls, so that what they ask of
systemd (restart on upgrade, stop on removal) can be checked; the units' enablement is
deb-systemd-helper's, which works on the files alone.

The packages are built here; each test then runs this file again inside a root of its own
(--inside), where the root's own / is the system under test.

    server_chroot_test.py [--release bookworm|trixie] [unittest arguments]    (as root)
"""

import argparse
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
ARGS = None
PACKAGES = "nginx libnginx-mod-stream fcgiwrap openssl python3 adduser cron logrotate"

# What would reach the running systemd is recorded; what works on the unit files (enable,
# disable, preset, is-enabled) goes to the real systemctl, as it does offline.
SYSTEMCTL = """#!/bin/sh
echo "$*" >> /var/log/systemctl-calls
case " $* " in
  *" start "*|*" stop "*|*" restart "*|*" try-restart "*|*" reload "*|*" daemon-reload "*|*" is-active "*) exit 0 ;;
esac
exec /usr/bin/systemctl.real "$@"
"""

# Inside the clean root: what the kit depends on (from the shared download cache), then this
# file's test. Services stay off while they install (the root's policy-rc.d); the recording
# systemctl takes over afterwards.
# The download cache is shared by every run of the release: another run's apt may hold its lock
# for a while, which apt does not wait for.
INSIDE = f"""
apt-get update -q >/dev/null
tries=0
until apt-get install -y -q --no-install-recommends {PACKAGES} >/tmp/apt.log 2>&1; do
  tries=$((tries + 1))
  if [ $tries -ge 30 ] || ! grep -q "Could not get lock" /tmp/apt.log; then cat /tmp/apt.log >&2; exit 1; fi
  sleep 10
done
exec python3 "$0" --inside --debs "$1" "$2"
"""


def run(command, **kwargs):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=900, **kwargs)


def build_deb(out, build_number):
    result = run([ROOT / "scripts/package-server.sh", out], env=dict(os.environ, VENDARO_BUILD_NUMBER=build_number))
    if result.returncode != 0:
        raise RuntimeError(f"package-server.sh failed:\n{result.stdout}\n{result.stderr}")
    return Path(result.stdout.strip().splitlines()[-1])


class ServerPackageLifecycle(unittest.TestCase):
    """Each test in a clean root of its own: the packages are built once, here."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="vendaro-server-chroot-"))
        build_deb(cls.scratch / "deb-1", "1")
        build_deb(cls.scratch / "deb-2", "2")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def inside(self, test):
        result = subprocess.run(
            [ROOT / "scripts/chroot.sh", "run", ARGS.release, "--base", "--tree", ROOT, "--bind", self.scratch,
             "--", "/bin/sh", "-euc", INSIDE, Path(__file__).resolve(), self.scratch,
             f"InsideRoot.{test}"],
            capture_output=True, text=True, timeout=1200)
        self.assertEqual(result.returncode, 0, f"{result.stdout[-8000:]}\n{result.stderr[-8000:]}")
        # Ran, not skipped, in there.
        self.assertRegex(result.stderr, rf"{test} \(.*\) \.\.\. ok\n", result.stderr[-4000:])

    def test_install_upgrade_remove_purge(self):
        self.inside("test_install_upgrade_remove_purge")

    def test_a_crontab_with_other_lines_keeps_them_on_removal(self):
        self.inside("test_a_crontab_with_other_lines_keeps_them_on_removal")


class InsideRoot(unittest.TestCase):
    """Runs inside a throw-away root (--inside), one test per root: the lifecycle's steps depend
    on each other, and the other test must not see them."""

    root = Path("/")

    @classmethod
    def setUpClass(cls):
        # It replaces systemctl of the system it runs on: never outside a throw-away root.
        if not (ARGS.inside and os.environ.get("VENDARO_CHROOT")):
            raise unittest.SkipTest("only inside a root of scripts/chroot.sh (--inside)")
        (cls.root / "run/systemd/system").mkdir(parents=True, exist_ok=True)
        (cls.root / "usr/bin/systemctl").rename(cls.root / "usr/bin/systemctl.real")
        (cls.root / "usr/bin/systemctl").write_text(SYSTEMCTL)
        (cls.root / "usr/bin/systemctl").chmod(0o755)
        (cls.root / "usr/sbin/policy-rc.d").unlink(missing_ok=True)
        cls.first = next((ARGS.debs / "deb-1").glob("*.deb"))
        cls.second = next((ARGS.debs / "deb-2").glob("*.deb"))
        for deb in (cls.first, cls.second):
            shutil.copy(deb, cls.root / "tmp")

    def chroot(self, *command, check=True):
        """COMMAND in the root (which this process already is in)."""
        result = run(command, env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"})
        if check:
            self.assertEqual(result.returncode, 0, f"{command}:\n{result.stdout}\n{result.stderr}")
        return result

    def calls(self):
        log = self.root / "var/log/systemctl-calls"
        text = log.read_text() if log.exists() else ""
        log.unlink(missing_ok=True)
        return text

    def owner_mode(self, path):
        result = self.chroot("stat", "-c", "%U:%G %a", path)
        return result.stdout.strip()

    def wants(self, target, unit):
        return (self.root / f"etc/systemd/system/{target}.wants/{unit}").is_symlink()

    def test_install_upgrade_remove_purge(self):
        # Installed: user, folders, modes, an empty report set, the commands and their pages.
        self.chroot("dpkg", "-i", f"/tmp/{self.first.name}")
        self.assertNotIn("try-restart", self.calls(), "a first installation starts nothing")
        self.assertEqual(self.owner_mode("/srv/vendaro-backup"), "vendaro:vendaro 750")
        self.assertEqual(self.owner_mode("/srv/vendaro-backup/reports/manifest.json"), "vendaro:vendaro 640")
        self.assertEqual(self.owner_mode("/var/log/vendaro-backup"), "vendaro:vendaro 750")
        self.assertTrue(self.wants("timers.target", "vendaro-backup-maintain.timer"))
        self.assertFalse(self.wants("multi-user.target", "vendaro-backup-server.service"),
                         "the service needs certificates before it may start")
        for command in ("vendaro-serve", "vendaro-publish", "vendaro-dump", "vendaro-pki", "vendaro-fleet"):
            with self.subTest(command=command):
                result = self.chroot(command, "--help")
                self.assertTrue(result.stdout.startswith("Aufruf:"), result.stdout)
                self.assertTrue((self.root / f"usr/share/man/man8/{command}.8.gz").is_file())
        self.assertTrue((self.root / "usr/lib/systemd/system/vendaro-backup-server.service").is_file())
        self.assertTrue((self.root / "usr/share/doc/vendaro-backup-server/README.md").is_file())
        self.assertEqual(self.chroot("logrotate", "-d", "/etc/logrotate.d/vendaro-backup-server").returncode, 0)

        # Root publishes: the files still belong to vendaro (the nightly run must replace them).
        self.chroot("sh", "-c", "echo 'SELECT 1;' | gzip > /tmp/kasse-2026-12-17_0230.sql.gz")
        self.chroot("vendaro-publish", "backup", "--data", "/srv/vendaro-backup", "/tmp/kasse-2026-12-17_0230.sql.gz")
        self.assertEqual(self.owner_mode("/srv/vendaro-backup/backup/kasse-2026-12-17_0230.sql.gz"), "vendaro:vendaro 640")
        self.assertEqual(self.owner_mode("/srv/vendaro-backup/backup"), "vendaro:vendaro 750")
        dump = self.chroot("runuser", "-u", "vendaro", "--", "vendaro-dump", "--data", "/srv/vendaro-backup",
                           "--name", "kasse", "--", "echo", "SELECT 2;")
        self.assertEqual((dump.stdout, dump.stderr), ("", ""), "silent on success")

        # The kit's own set-up as root: the CA where the service reads it, a check of the site
        # that makes a fresh data folder, which must still belong to vendaro.
        self.chroot("vendaro-pki", "client-ca", "/etc/vendaro-backup")
        self.chroot("vendaro-pki", "server", "/tmp/server-pki", "localhost")
        check = self.chroot("vendaro-serve", "--check", "--user", "vendaro", "--data", "/srv/neu", "--run", "/tmp/run",
                            "--server-cert", "/tmp/server-pki/server.pem", "--server-key", "/tmp/server-pki/server.key",
                            "--client-ca", "/etc/vendaro-backup/client-ca.pem", "--crl", "/etc/vendaro-backup/client-ca.crl")
        self.assertIn("Konfiguration in Ordnung", check.stdout)
        for path in ("/srv/neu", "/srv/neu/backup", "/srv/neu/reports/manifest.json"):
            with self.subTest(path=path):
                self.assertIn(self.owner_mode(path), ("vendaro:vendaro 750", "vendaro:vendaro 640"))
        self.assertEqual(self.owner_mode("/etc/vendaro-backup/client-ca.key"), "root:root 600")
        self.assertEqual(self.owner_mode("/etc/vendaro-backup/client-ca.crl"), "root:root 644")

        # The administrator's nightly line and an enabled service.
        crontab = "30 2 * * * /usr/sbin/vendaro-dump --data /srv/vendaro-backup --name kasse -- pg_dump kasse\n"
        (self.root / "tmp/crontab").write_text(crontab)
        self.chroot("crontab", "-u", "vendaro", "/tmp/crontab")
        self.chroot("systemctl", "--root=/", "enable", "vendaro-backup-server.service")

        # Upgraded: the running service restarts, stays enabled, data stays.
        self.chroot("dpkg", "-i", f"/tmp/{self.second.name}")
        self.assertIn("try-restart vendaro-backup-server.service", self.calls())
        self.assertTrue(self.wants("multi-user.target", "vendaro-backup-server.service"))
        self.assertIn("vendaro-dump", self.chroot("crontab", "-u", "vendaro", "-l").stdout)

        # Removed: stopped, disabled, the crontab line gone (a copy kept); data, logs, user stay.
        self.chroot("dpkg", "-r", "vendaro-backup-server")
        calls = self.calls()
        self.assertIn("stop vendaro-backup-server.service", calls)
        self.assertFalse(self.wants("multi-user.target", "vendaro-backup-server.service"))
        self.assertFalse(self.wants("timers.target", "vendaro-backup-maintain.timer"))
        self.assertNotEqual(self.chroot("crontab", "-u", "vendaro", "-l", check=False).returncode, 0,
                            "a crontab of nothing but the kit's line goes entirely")
        self.assertEqual((self.root / "var/lib/vendaro-backup/crontab.removed").read_text(), crontab)
        self.assertFalse((self.root / "usr/lib/vendaro-backup-server").exists())
        self.assertFalse((self.root / "usr/sbin/vendaro-fleet").exists())
        self.assertTrue((self.root / "srv/vendaro-backup/backup/kasse-2026-12-17_0230.sql.gz").exists())
        self.assertTrue((self.root / "etc/default/vendaro-backup-server").exists(), "a conffile stays until purge")
        self.assertEqual(self.chroot("getent", "passwd", "vendaro").returncode, 0)

        # Purged: user, data, logs and state go; the certificates' folder stays.
        self.chroot("dpkg", "-P", "vendaro-backup-server")
        for path in ("srv/vendaro-backup", "var/log/vendaro-backup", "var/lib/vendaro-backup",
                     "etc/default/vendaro-backup-server", "etc/logrotate.d/vendaro-backup-server"):
            with self.subTest(path=path):
                self.assertFalse((self.root / path).exists())
        self.assertNotEqual(self.chroot("getent", "passwd", "vendaro", check=False).returncode, 0)
        self.assertNotEqual(self.chroot("getent", "group", "vendaro", check=False).returncode, 0)
        self.assertTrue((self.root / "etc/vendaro-backup/client-ca.key").exists())

    def test_a_crontab_with_other_lines_keeps_them_on_removal(self):
        self.chroot("dpkg", "-i", f"/tmp/{self.first.name}")
        (self.root / "tmp/crontab").write_text(
            "15 * * * * /usr/local/bin/aufraeumen\n"
            "30 2 * * * /usr/lib/vendaro-backup-server/vendaro-dump --data /srv/vendaro-backup -- pg_dump kasse\n")
        self.chroot("crontab", "-u", "vendaro", "/tmp/crontab")
        self.chroot("dpkg", "-r", "vendaro-backup-server")
        self.assertEqual(self.chroot("crontab", "-u", "vendaro", "-l").stdout.strip().splitlines()[-1],
                         "15 * * * * /usr/local/bin/aufraeumen")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("--release", default="bookworm", choices=["bookworm", "trixie"])
    parser.add_argument("--inside", action="store_true", help="in the root: run the InsideRoot test named")
    parser.add_argument("--debs", type=Path, help="with --inside: the folder with deb-1/ and deb-2/")
    ARGS, rest = parser.parse_known_args()
    if ARGS.inside:
        if not os.environ.get("VENDARO_CHROOT"):
            print("server_chroot_test.py: --inside only in a root of scripts/chroot.sh", file=sys.stderr)
            sys.exit(2)
    else:
        if os.geteuid() != 0:
            print("server_chroot_test.py: needs root (scripts/chroot.sh)", file=sys.stderr)
            sys.exit(77)
        if os.environ.get("VENDARO_CHROOT"):
            # Roots are made on the machine itself, not inside one of scripts/chroot.sh.
            print("server_chroot_test.py: skipped inside a root of scripts/chroot.sh", file=sys.stderr)
            sys.exit(77)
        rest = rest or ["ServerPackageLifecycle"]
    program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
