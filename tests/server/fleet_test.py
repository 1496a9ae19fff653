#!/usr/bin/env python3
"""The fleet view and the certificate commands against the kit's real nginx on 127.0.0.1.

Five offices with their own certificates, played by curl: one fetches the current backup, one
fetched an old one and now only polls (and breaks off a download), one is never seen, one is
revoked, one has a certificate that runs out in ten days. The logs are rotated half-way (the
older half gzip-compressed), as logrotate does. vendaro-fleet's table, JSON, plugin line and
HTML page must tell each office's state; the administrator's certificate gets the page.

    fleet_test.py --sync PATH/TO/vendaro-backup-sync [unittest arguments]
"""

import argparse
import datetime
import gzip
import json
import os
import pty
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import server_kit_test as kit_test  # noqa: E402
from server_kit_test import kit, run  # noqa: E402

OFFICES = ["kasse-aktuell", "kasse-alt", "kasse-nie", "kasse-gestohlen", "kasse-bald"]


def utc(offset_hours):
    moment = datetime.datetime.now(datetime.timezone.utc) + datetime.timedelta(hours=offset_hours)
    return moment.strftime("%Y-%m-%dT%H:%M:%SZ")


def make_dump(folder, name):
    path = os.path.join(folder, name)
    with gzip.open(path, "wb") as f:
        f.write(b"-- dump\n" + os.urandom(200_000))
    return path


class FleetServer(kit_test.Server):
    def make_pki(self):
        commands = [["client-ca", self.pki], ["server", self.pki, "localhost", "127.0.0.1"],
                    ["issue", "--admin", self.pki, "chef"]]
        commands += [["issue", self.pki, name, "10" if name == "kasse-bald" else "730"] for name in OFFICES]
        for command in commands:
            result = run([kit("vendaro-pki"), *command])
            if result.returncode != 0:
                raise RuntimeError(f"vendaro-pki {command} failed: {result.stderr}")
        self.server_ca = os.path.join(self.pki, "server-ca.pem")
        self.fleet_page = os.path.join(self.folder, "fleet", "index.html")
        os.mkdir(os.path.dirname(self.fleet_page))

    def pem(self, name):
        """The identity as one PEM file for curl."""
        path = os.path.join(self.folder, f"{name}.pem")
        if not os.path.exists(path):
            result = run(["openssl", "pkcs12", "-in", os.path.join(self.pki, "clients", f"{name}.p12"),
                          "-passin", "pass:", "-nodes", "-out", path])
            if result.returncode != 0:
                raise RuntimeError(result.stderr)
        return path

    def curl(self, name, path, *extra):
        """(HTTP status, body) of one request over a connection of its own."""
        body = os.path.join(self.folder, "body")
        result = run(["curl", "-sS", "--cacert", self.server_ca, "--cert", self.pem(name), "-o", body,
                      "-w", "%{http_code}", *extra, self.url() + path])
        with open(body, encoding="utf-8", errors="replace") as f:
            return result.stdout, f.read()

    def logs(self):
        return os.path.join(self.run_dir, "logs")

    def wait_for_log(self, name, count):
        """nginx writes a connection's line when it closes, a moment after curl has gone."""
        path = os.path.join(self.logs(), name)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            with open(path) as f:
                if sum(1 for _ in f) >= count:
                    return
            time.sleep(0.05)
        raise AssertionError(f"{name} did not reach {count} lines")

    def rotate(self):
        """What logrotate with compress does: the current logs become .1.gz, nginx reopens."""
        for name in ("connections.log", "requests.log"):
            path = os.path.join(self.logs(), name)
            with open(path, "rb") as src, gzip.open(path + ".1.gz", "wb") as dst:
                shutil.copyfileobj(src, dst)
            os.remove(path)
        with open(os.path.join(self.run_dir, "nginx.pid")) as f:
            os.kill(int(f.read()), signal.SIGUSR1)
        deadline = time.monotonic() + 20
        while not os.path.exists(os.path.join(self.logs(), "requests.log")):
            if time.monotonic() > deadline:
                raise AssertionError("nginx did not reopen its logs")
            time.sleep(0.05)


class FleetTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = server = FleetServer()
        try:
            server.make_pki()
            old = make_dump(server.folder, "kasse-alt-stand.sql.gz")
            new = make_dump(server.folder, "kasse-neu.sql.gz")
            publish = run([kit("vendaro-publish"), "backup", "--data", server.data, "--created", utc(-30), old])
            if publish.returncode != 0:
                raise RuntimeError(publish.stderr)
            server.extra_args = ["--admin", "chef", "--fleet-page", server.fleet_page]
            server.start()
            cls.traffic(old, new)
        except BaseException:
            server.stop()
            server.remove()
            raise

    @classmethod
    def traffic(cls, old, new):
        server = cls.server
        lines = 0

        def request(name, path, *extra):
            nonlocal lines
            lines += 1
            return server.curl(name, path, *extra)

        # The old backup, fetched whole; then the logs are rotated and compressed.
        assert request("kasse-alt", "/backup/manifest.json")[0] == "200"
        assert request("kasse-alt", "/backup/kasse-alt-stand.sql.gz")[0] == "200"
        server.wait_for_log("connections.log", lines)
        server.rotate()
        lines = 0

        publish = run([kit("vendaro-publish"), "backup", "--data", server.data, "--created", utc(-1), new])
        assert publish.returncode == 0, publish.stderr
        csv = os.path.join(server.folder, "plaetze.csv")
        with open(csv, "w") as f:
            f.write("Reihe;Platz\r\n1;1\r\n")
        reports = run([kit("vendaro-publish"), "reports", "--data", server.data, "--set", "20261217-060000", csv])
        assert reports.returncode == 0, reports.stderr
        assert request("kasse-aktuell", "/reports/20261217-060000/plaetze.csv")[0] == "200"
        for name in ("kasse-aktuell", "kasse-bald"):
            assert request(name, "/backup/manifest.json")[0] == "200"
            assert request(name, "/backup/kasse-neu.sql.gz")[0] == "200"
        # Polls, and breaks a download of the new backup off after 100 bytes: not complete.
        assert request("kasse-alt", "/backup/manifest.json")[0] == "200"
        assert request("kasse-alt", "/backup/kasse-neu.sql.gz", "--range", "0-99")[0] == "206"

        revoke = run([kit("vendaro-pki"), "revoke", server.pki, "kasse-gestohlen"])
        assert revoke.returncode == 0, revoke.stderr
        deadline = time.monotonic() + 20
        while request("kasse-gestohlen", "/backup/manifest.json")[0] != "403":
            assert time.monotonic() < deadline, "the revocation did not take effect"
            time.sleep(0.2)
        server.wait_for_log("connections.log", lines)

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        leftovers = cls.server.leftovers()
        cls.server.remove()
        if leftovers:
            raise AssertionError("processes left behind:\n" + "\n".join(leftovers))

    def fleet(self, *args):
        server = self.server
        return run([kit("vendaro-fleet"), "--pki", server.pki, "--logs", server.logs(), "--data", server.data, *args])

    def test_json_tells_each_office_its_state(self):
        result = self.fleet("--json")
        self.assertEqual(result.returncode, 0, result.stderr)
        document = json.loads(result.stdout)
        offices = {o["name"]: o for o in document["offices"]}
        self.assertEqual(sorted(offices), sorted(OFFICES), "every office issued, the admin certificate not")
        self.assertEqual(document["published_backup"], "kasse-neu.sql.gz")
        self.assertEqual(document["verdict"], "KRITISCH")
        expected = {
            "kasse-aktuell": ("OK", "kasse-neu.sql.gz", True, []),
            "kasse-bald": ("WARNUNG", "kasse-neu.sql.gz", True, ["Zertifikat läuft am"]),
            # The whole old backup came from the compressed log; the broken-off one does not count.
            "kasse-alt": ("KRITISCH", "kasse-alt-stand.sql.gz", False, ["Backup ist älter als 26 Stunden"]),
            "kasse-nie": ("KRITISCH", None, False, ["nie verbunden", "kein Backup vollständig geholt"]),
            "kasse-gestohlen": ("GESPERRT", None, False, ["alle Zertifikate gesperrt"]),
        }
        for name, (verdict, backup, current, reasons) in expected.items():
            with self.subTest(office=name):
                office = offices[name]
                self.assertEqual(office["verdict"], verdict, office)
                self.assertEqual(office["backup"] and office["backup"]["filename"], backup)
                self.assertEqual(bool(office["backup"] and office["backup"]["current"]), current)
                self.assertEqual(len(office["reasons"]), len(reasons), office["reasons"])
                for reason, text in zip(reasons, office["reasons"]):
                    self.assertTrue(text.startswith(reason), office["reasons"])
        self.assertIsNotNone(offices["kasse-alt"]["last_contact"])
        self.assertIsNone(offices["kasse-nie"]["last_contact"])
        self.assertTrue(offices["kasse-gestohlen"]["revoked"])
        self.assertIsNone(offices["kasse-gestohlen"]["last_contact"], "a refused connection is no contact")
        self.assertIsNotNone(offices["kasse-gestohlen"]["last_refused"])
        self.assertEqual(offices["kasse-alt"]["backup"]["created"][:13], utc(-30)[:13])
        self.assertEqual(offices["kasse-aktuell"]["report_set"], "20261217-060000")
        self.assertIsNone(offices["kasse-bald"]["report_set"])

    def test_plugin_line_text_table_and_html_page(self):
        plugin = self.fleet("--plugin")
        self.assertEqual(plugin.returncode, 2, plugin.stdout + plugin.stderr)
        lines = plugin.stdout.splitlines()
        self.assertEqual(len(lines), 1, plugin.stdout)
        summary, _, perf = lines[0].partition(" | ")
        self.assertTrue(summary.startswith("VENDARO KRITISCH - 2 kritisch, 1 Warnung, 1 OK, 1 gesperrt"), summary)
        self.assertIn("kasse-nie (nie verbunden", summary)
        for item in ("buero=5;;;0", "ok=1;;;0", "warnung=1;;;0", "kritisch=2;;;0", "gesperrt=1;;;0"):
            self.assertIn(item, perf.split())
        self.assertRegex(perf, r"aeltestes_backup=10[0-9]{4}s;93600;93600;0")

        table = self.fleet()
        self.assertEqual(table.returncode, 0, table.stderr)
        rows = {line.split()[0]: line for line in table.stdout.splitlines() if line.startswith("kasse-")}
        self.assertEqual(sorted(rows), sorted(OFFICES))
        self.assertRegex(rows["kasse-aktuell"], r"kasse-neu\.sql\.gz \(aktuell\).*\bOK\b")
        self.assertRegex(rows["kasse-alt"], r"kasse-alt-stand\.sql\.gz \(nicht aktuell\).*KRITISCH")
        self.assertRegex(rows["kasse-nie"], r"kasse-nie\s+nie\s")
        self.assertRegex(rows["kasse-gestohlen"], r"abgewiesen .*gesperrt\s+GESPERRT")
        self.assertIn("Gesamturteil KRITISCH", table.stdout)

        page = self.server.fleet_page
        result = self.fleet("--html", page)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(os.stat(page).st_mode & 0o777, 0o640)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(len(re.findall(r"<tr>", text)), 1 + len(OFFICES))
        self.assertEqual(len(re.findall(r'<td class="v" style="background:#b3261e">KRITISCH</td>', text)), 2)
        self.assertNotRegex(text, r"(src|href)=|https?:|@import|url\(", "no external assets")

        # Served to the administrator's certificate only; an office gets no page, the
        # administrator no data.
        status, body = self.server.curl("chef", "/")
        self.assertEqual((status, body.strip()), ("200", text.strip()))
        self.assertEqual(self.server.curl("chef", "/backup/manifest.json")[0], "404")
        self.assertEqual(self.server.curl("kasse-aktuell", "/")[0], "404")

    def test_no_readable_pki_is_unknown_to_monitoring(self):
        result = run([kit("vendaro-fleet"), "--pki", os.path.join(self.server.folder, "fehlt"), "--plugin"])
        self.assertEqual(result.returncode, 3)
        self.assertTrue(result.stdout.startswith("VENDARO UNBEKANNT - "), result.stdout)


class PkiTest(unittest.TestCase):
    """list, renew, revoke and the transport password, on a CA of their own."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vendaro-pki-test-")
        self.pki = os.path.join(self.folder, "pki")
        self.assertEqual(self.pki_run("client-ca", self.pki).returncode, 0)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def pki_run(self, *args, **kwargs):
        return run([kit("vendaro-pki"), *args], **kwargs)

    def serial(self, p12, password=""):
        certificate = run(["openssl", "pkcs12", "-in", p12, "-passin", f"pass:{password}", "-nokeys", "-clcerts"])
        return run(["openssl", "x509", "-noout", "-serial"], input=certificate.stdout).stdout.strip()[7:]

    def test_renew_revoke_and_list(self):
        p12 = os.path.join(self.pki, "clients", "kasse-1.p12")
        self.assertEqual(self.pki_run("issue", self.pki, "kasse-1").returncode, 0)
        first = self.serial(p12)
        again = self.pki_run("issue", self.pki, "kasse-1")
        self.assertEqual(again.returncode, 1)
        self.assertIn("vendaro-pki renew", again.stderr)

        renewed = self.pki_run("renew", self.pki, "kasse-1")
        self.assertEqual(renewed.returncode, 0, renewed.stderr)
        second = self.serial(p12)
        self.assertNotEqual(first, second)
        self.assertTrue(os.path.isfile(os.path.join(self.pki, "clients", "alt", f"kasse-1-{first}.p12")))
        self.assertEqual(self.pki_run("renew", self.pki, "kasse-9").returncode, 1)

        revoked = self.pki_run("revoke", self.pki, "kasse-1")
        self.assertEqual(revoked.returncode, 0, revoked.stderr)
        crl = run(["openssl", "crl", "-in", os.path.join(self.pki, "client-ca.crl"), "-CAfile",
                   os.path.join(self.pki, "client-ca.pem"), "-noout", "-text"])
        self.assertIn("verify OK", crl.stderr + crl.stdout)
        for serial in (first, second):  # every certificate of the name, the renewed one too
            self.assertIn(f"Serial Number: {serial}", crl.stdout)
        self.assertEqual(self.pki_run("revoke", self.pki, "kasse-1").returncode, 1)

        self.assertEqual(self.pki_run("issue", self.pki, "kasse-2", "5").returncode, 0)
        listing = self.pki_run("list", self.pki)
        self.assertEqual(listing.returncode, 0, listing.stderr)
        rows = [line.split(None, 3) for line in listing.stdout.splitlines()[1:]]
        self.assertEqual([(r[0], r[1]) for r in rows],
                         [("kasse-1", first), ("kasse-1", second), ("kasse-2", self.serial(
                             os.path.join(self.pki, "clients", "kasse-2.p12")))])
        self.assertTrue(rows[0][3].startswith("gesperrt am") and rows[1][3].startswith("gesperrt am"), rows)
        in_five_days = (datetime.date.today() + datetime.timedelta(days=5)).strftime("%d.%m.%Y")
        self.assertEqual((rows[2][2], rows[2][3]), (in_five_days, "gültig"))

    def test_a_ca_from_before_the_database_keeps_working(self):
        # Such a CA has identities in clients/ and, in client-ca.srl, the serial used last.
        p12 = os.path.join(self.pki, "clients", "kasse-1.p12")
        self.assertEqual(self.pki_run("issue", self.pki, "kasse-1").returncode, 0)
        first = self.serial(p12)
        for name in ("index.txt", "index.txt.attr", "index.txt.old", "crlnumber", "issued"):
            path = os.path.join(self.pki, name)
            shutil.rmtree(path) if os.path.isdir(path) else os.remove(path) if os.path.exists(path) else None
        with open(os.path.join(self.pki, "client-ca.srl"), "w") as f:
            f.write(first + "\n")

        issued = self.pki_run("issue", self.pki, "kasse-2")
        self.assertEqual(issued.returncode, 0, issued.stderr)
        self.assertEqual(self.pki_run("revoke", self.pki, "kasse-1").returncode, 0)
        listing = self.pki_run("list", self.pki).stdout.splitlines()[1:]
        self.assertEqual([line.split()[0] for line in listing], ["kasse-1", "kasse-2"])
        self.assertIn(first, listing[0])
        self.assertIn("gesperrt am", listing[0])

    def test_crl_if_due_renews_only_an_outdated_or_missing_list(self):
        crl = os.path.join(self.pki, "client-ca.crl")
        self.assertEqual(self.pki_run("crl", "--if-due", self.pki).stdout, "")
        os.remove(crl)
        self.assertIn("Sperrliste erneuert", self.pki_run("crl", "--if-due", self.pki).stdout)
        self.assertTrue(os.path.isfile(crl))
        self.assertEqual(os.stat(crl).st_mode & 0o777, 0o644)

    def test_transport_password_is_what_the_office_import_reads(self):
        password = os.path.join(self.folder, "password")
        with open(password, "w") as f:
            f.write("Kassen-Geheimnis 7\n")
        result = self.pki_run("issue", "--password-file", password, self.pki, "kasse-3")
        self.assertEqual(result.returncode, 0, result.stderr)
        p12 = os.path.join(self.pki, "clients", "kasse-3.p12")
        self.assertEqual(self.serial(p12), "", "it must not open without the password")
        info = run(["openssl", "pkcs12", "-in", p12, "-passin", "pass:Kassen-Geheimnis 7", "-info", "-noout"])
        self.assertIn("PBKDF2, AES-256-CBC", info.stderr)

        # The office's own import, at a terminal of its own, asked for the password.
        home = tempfile.mkdtemp(dir=self.folder)
        env = dict(os.environ, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_CONFIG_HOME=os.path.join(home, "config"), XDG_RUNTIME_DIR=home)
        pid, fd = pty.fork()
        if pid == 0:
            os.execve(SYNC, [SYNC, "--import-identity", p12], env)
        output = b""
        answered = False
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            ready, _, _ = select.select([fd], [], [], 1)
            if not ready:
                continue
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            output += chunk
            if not answered and b"asswort" in output:
                os.write(fd, b"Kassen-Geheimnis 7\n")
                answered = True
        _, status = os.waitpid(pid, 0)
        self.assertTrue(answered, output.decode(errors="replace"))
        self.assertEqual(os.waitstatus_to_exitcode(status), 0, output.decode(errors="replace"))
        stored = os.path.join(home, "data", "de.vendaro.Backup", "identities")
        self.assertEqual(len(os.listdir(stored)), 1, output.decode(errors="replace"))


SYNC = None


def main():
    global SYNC
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--sync", required=True)
    args, rest = parser.parse_known_args()
    SYNC = kit_test.SYNC = os.path.abspath(args.sync)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
