#!/usr/bin/python3
"""The server package's life in a clean Debian: installed, upgraded, removed and purged with
dpkg in a chroot made from a cached minimal base.

systemd does not run in a chroot. As in a Debian build chroot, the maintainer scripts see
/run/systemd/system and a systemctl that only records its calls, so that what they ask of
systemd (restart on upgrade, stop on removal) can be checked; the units' enablement is
deb-systemd-helper's, which works on the files alone.

    server_chroot_test.py [--base DIR] [unittest arguments]    (as root)
"""

import argparse
import fcntl
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BASE = None
PACKAGES = "nginx,libnginx-mod-stream,fcgiwrap,openssl,python3,adduser,cron,logrotate"

# What would reach the running systemd is recorded; what works on the unit files (enable,
# disable, preset, is-enabled) goes to the real systemctl, as it does offline.
SYSTEMCTL = """#!/bin/sh
echo "$*" >> /var/log/systemctl-calls
case " $* " in
  *" start "*|*" stop "*|*" restart "*|*" try-restart "*|*" reload "*|*" daemon-reload "*|*" is-active "*) exit 0 ;;
esac
exec /usr/bin/systemctl.real "$@"
"""


def run(command, **kwargs):
    return subprocess.run([str(c) for c in command], capture_output=True, text=True, timeout=900, **kwargs)


def base_chroot(path):
    """The cached Debian 12 base with the package's dependencies, made once (a few minutes).
    Everything about making it is here, so that it can switch to the project's chroot tool."""
    path = Path(path)
    if (path / ".done").exists():
        return path
    path.parent.mkdir(parents=True, exist_ok=True)
    with open(str(path) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (path / ".done").exists():
            work = Path(str(path) + ".tmp")
            shutil.rmtree(work, ignore_errors=True)
            result = run(["debootstrap", "--variant=minbase", f"--include={PACKAGES}", "bookworm", work,
                          "http://deb.debian.org/debian"])
            if result.returncode != 0:
                raise RuntimeError(f"debootstrap failed:\n{result.stdout[-3000:]}\n{result.stderr[-3000:]}")
            (work / ".done").touch()
            shutil.rmtree(path, ignore_errors=True)
            work.rename(path)
    return path


def build_deb(out, build_number):
    result = run([ROOT / "scripts/package-server.sh", out], env=dict(os.environ, VENDARO_BUILD_NUMBER=build_number))
    if result.returncode != 0:
        raise RuntimeError(f"package-server.sh failed:\n{result.stdout}\n{result.stderr}")
    return Path(result.stdout.strip().splitlines()[-1])


class ServerPackageLifecycle(unittest.TestCase):
    """One chroot through the whole life, in order: the steps depend on each other."""

    @classmethod
    def setUpClass(cls):
        cls.scratch = Path(tempfile.mkdtemp(prefix="vendaro-server-chroot-"))
        cls.root = cls.scratch / "root"
        result = run(["cp", "-a", "--reflink=auto", base_chroot(BASE), cls.root])
        if result.returncode != 0:
            raise RuntimeError(result.stderr)
        (cls.root / "run/systemd/system").mkdir(parents=True, exist_ok=True)
        (cls.root / "usr/bin/systemctl").rename(cls.root / "usr/bin/systemctl.real")
        (cls.root / "usr/bin/systemctl").write_text(SYSTEMCTL)
        (cls.root / "usr/bin/systemctl").chmod(0o755)
        (cls.root / "usr/sbin/policy-rc.d").unlink(missing_ok=True)
        cls.first = build_deb(cls.scratch / "deb-1", "1")
        cls.second = build_deb(cls.scratch / "deb-2", "2")
        for deb in (cls.first, cls.second):
            shutil.copy(deb, cls.root / "tmp")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def chroot(self, *command, check=True):
        result = run(["chroot", self.root, *command], env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8"})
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
        # Its own copy of the base: the lifecycle above must not see this.
        root = self.scratch / "root-crontab"
        self.assertEqual(run(["cp", "-a", "--reflink=auto", self.root, root]).returncode, 0)
        try:
            def chroot(*command):
                result = run(["chroot", root, *command], env={"PATH": "/usr/sbin:/usr/bin:/sbin:/bin"})
                self.assertEqual(result.returncode, 0, f"{command}:\n{result.stdout}\n{result.stderr}")
                return result
            chroot("dpkg", "-i", f"/tmp/{self.first.name}")
            (root / "tmp/crontab").write_text(
                "15 * * * * /usr/local/bin/aufraeumen\n"
                "30 2 * * * /usr/lib/vendaro-backup-server/vendaro-dump --data /srv/vendaro-backup -- pg_dump kasse\n")
            chroot("crontab", "-u", "vendaro", "/tmp/crontab")
            chroot("dpkg", "-r", "vendaro-backup-server")
            self.assertEqual(chroot("crontab", "-u", "vendaro", "-l").stdout.strip().splitlines()[-1],
                             "15 * * * * /usr/local/bin/aufraeumen")
        finally:
            shutil.rmtree(root, ignore_errors=True)


def main():
    global BASE
    parser = argparse.ArgumentParser()
    parser.add_argument("--base", default=os.environ.get("VENDARO_SERVER_CHROOT_BASE",
                                                         "/var/cache/vendaro-dev/bookworm-server"))
    args, rest = parser.parse_known_args()
    BASE = args.base
    if os.geteuid() != 0:
        print("server_chroot_test.py: needs root (chroot, dpkg)", file=sys.stderr)
        sys.exit(77)
    if os.environ.get("VENDARO_CHROOT"):
        # Roots are made on the machine itself, not inside one of scripts/chroot.sh.
        print("server_chroot_test.py: skipped inside a root of scripts/chroot.sh", file=sys.stderr)
        sys.exit(77)
    program = unittest.main(argv=[sys.argv[0], "-v", *rest], exit=False)
    sys.exit(0 if program.result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
