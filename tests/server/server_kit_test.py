#!/usr/bin/env python3
"""The server kit under server/ against the real vendaro-backup-sync command.

nginx and fcgiwrap run as the current user on 127.0.0.1 at a free port, started by the kit's
vendaro-serve with a PKI made by vendaro-pki and data published by vendaro-publish. Every
command run gets a home of its own (HOME and XDG_* in a temporary folder) with the client
identity in its identity folder.

    server_kit_test.py --sync PATH/TO/vendaro-backup-sync [unittest arguments]
"""

import argparse
import ctypes
import gzip
import hashlib
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
KIT = os.path.join(ROOT, "server")
SYNC = None  # set from the command line

SET_NAME = "20261216-220000"
BACKUP_NAME = "vendaro-2026-12-16.sql.gz"


def kit(name):
    return os.path.join(KIT, name)


def sha256(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def folder_name(set_name):
    """The folder the agent installs a set into when the name is free: YYYY-MM-DD_hhmm."""
    return f"{set_name[0:4]}-{set_name[4:6]}-{set_name[6:8]}_{set_name[9:13]}"


def run(command, **kwargs):
    return subprocess.run(command, capture_output=True, text=True, timeout=120, **kwargs)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def die_with_parent():
    ctypes.CDLL(None).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG: the server never outlives the test


# The report program the test server runs: what it does is chosen through a file, so that one
# server can answer a generation with a set, a failure or a slow run. A slow run says it is
# inside by a file and goes on once the test lets it (or after a minute, so it never hangs),
# so that the test does not guess how long the machine takes to get there.
REPORT_COMMAND = """#!/bin/sh
mode=$(cat "{control}" 2>/dev/null)
case "$mode" in
  fail) echo "database not reachable"; exit 3 ;;
  slow)
    : > "{control}.inside"
    i=0
    while [ ! -e "{control}.go-on" ] && [ $i -lt 600 ]; do sleep 0.1; i=$((i + 1)); done ;;
esac
exec "{demo}" "$1"
"""


class Server:
    """One kit server in a temporary folder; stopped and checked for leftovers by stop()."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="vendaro-server-test-")
        self.pki = os.path.join(self.folder, "pki")
        self.data = os.path.join(self.folder, "data")
        self.run_dir = os.path.join(self.folder, "run")
        self.control = os.path.join(self.folder, "report-mode")
        self.process = None
        self.port = None
        self.extra_args = []  # more vendaro-serve options for a test of its own

    def make_pki(self):
        for command in (["client-ca", self.pki], ["issue", self.pki, "office-1"],
                        ["server", self.pki, "localhost", "127.0.0.1", "::1"]):
            result = run([kit("vendaro-pki"), *command])
            if result.returncode != 0:
                raise RuntimeError(f"vendaro-pki {command[0]} failed: {result.stderr}")
        # A second CA of the same name: its certificates look right to the agent but are foreign here.
        foreign = os.path.join(self.folder, "foreign-pki")
        for command in (["client-ca", foreign], ["issue", foreign, "intruder"]):
            if run([kit("vendaro-pki"), *command]).returncode != 0:
                raise RuntimeError("vendaro-pki for the foreign CA failed")
        self.identity = os.path.join(self.pki, "clients", "office-1.p12")
        self.foreign_identity = os.path.join(foreign, "clients", "intruder.p12")
        self.server_ca = os.path.join(self.pki, "server-ca.pem")

    def start(self):
        command = os.path.join(self.folder, "reports.sh")
        with open(command, "w") as f:
            f.write(REPORT_COMMAND.format(control=self.control, demo=kit("examples/demo-reports")))
        os.chmod(command, 0o755)
        self.port = free_port()
        args = [kit("vendaro-serve"), "--data", self.data, "--run", self.run_dir, "--pki", self.pki,
                "--listen", "127.0.0.1", "--port", str(self.port), "--report-command", command, *self.extra_args]
        if os.geteuid() == 0:
            args += ["--user", "root"]  # workers as nobody could not read the test's private folders
        self.log = open(os.path.join(self.folder, "serve.log"), "w")
        self.process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=self.log, text=True,
                                        preexec_fn=die_with_parent)
        line = self.process.stdout.readline()
        if line.strip() != f"READY {self.port}":
            self.stop()
            raise RuntimeError("vendaro-serve did not start:\n" + self.read("serve.log"))

    def read(self, relative):
        try:
            with open(os.path.join(self.folder, relative), encoding="utf-8", errors="replace") as f:
                return f.read()
        except OSError:
            return ""

    def url(self):
        return f"https://localhost:{self.port}"

    def set_report_mode(self, mode):
        for marker in (".inside", ".go-on"):  # a slow run's signs from an earlier test
            if os.path.exists(self.control + marker):
                os.remove(self.control + marker)
        with open(self.control, "w") as f:
            f.write(mode)

    def leftovers(self):
        """Processes that still name this server's folder on their command line."""
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                with open(f"/proc/{pid}/cmdline", "rb") as f:
                    cmdline = f.read().replace(b"\0", b" ").decode(errors="replace")
                with open(f"/proc/{pid}/stat") as f:
                    state = f.read().rsplit(")", 1)[1].split()[0]
            except OSError:
                continue
            if self.folder in cmdline and state != "Z":
                found.append(f"{pid}: {cmdline}")
        return found

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if self.process:
            self.process.stdout.close()
            self.log.close()

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


class Home:
    """A private home for one or more runs of the command, with the identity installed."""

    def __init__(self, server, identity=None):
        self.server = server
        self.folder = tempfile.mkdtemp(prefix="home-", dir=server.folder)
        self.env = dict(os.environ, HOME=self.folder, XDG_CONFIG_HOME=os.path.join(self.folder, ".config"),
                        XDG_DATA_HOME=os.path.join(self.folder, ".local/share"),
                        XDG_CACHE_HOME=os.path.join(self.folder, ".cache"),
                        XDG_RUNTIME_DIR=os.path.join(self.folder, ".run"))
        os.makedirs(self.env["XDG_RUNTIME_DIR"], mode=0o700)
        store = os.path.join(self.env["XDG_DATA_HOME"], "de.vendaro.Backup", "identities")
        os.makedirs(store, mode=0o700)
        if identity:
            shutil.copyfile(identity, os.path.join(store, "client.p12"))
            os.chmod(os.path.join(store, "client.p12"), 0o600)
        self.backups = os.path.join(self.folder, "Downloads", "vendaro_backup")
        self.reports = os.path.join(self.folder, "Downloads", "Berichte")

    def sync(self, *extra):
        return run([SYNC, "--server", self.server.url(), "--ca-file", self.server.server_ca, *extra], env=self.env)

    def report_sets(self):
        return sorted(os.listdir(self.reports)) if os.path.isdir(self.reports) else []


def publish_fixture(data, folder):
    dump = os.path.join(folder, BACKUP_NAME)
    with gzip.open(dump, "wb") as f:
        f.write(b"-- box office dump\n" + os.urandom(300_000))  # incompressible: a body of some size
    csv_folder = os.path.join(folder, "csv")
    os.mkdir(csv_folder)
    for name, rows in (("2026-12-24_Nussknacker.csv", 3), ("sales_week-1.csv", 1)):
        with open(os.path.join(csv_folder, name), "w") as f:
            f.write("Reihe;Platz\r\n" + "".join(f"{i};{i}\r\n" for i in range(rows)))
    backup = run([kit("vendaro-publish"), "backup", "--data", data, "--created", "2026-12-16T21:00:00Z", dump])
    reports = run([kit("vendaro-publish"), "reports", "--data", data, "--set", SET_NAME,
                   "--created", "2026-12-16T22:00:00Z", *sorted(
                       os.path.join(csv_folder, n) for n in os.listdir(csv_folder))])
    if backup.returncode != 0 or reports.returncode != 0:
        raise RuntimeError(f"vendaro-publish failed: {backup.stderr}{reports.stderr}")


class ServedTest(unittest.TestCase):
    """A server per class, stopped in every case; afterwards no process of it may remain."""

    @classmethod
    def setUpClass(cls):
        cls.server = Server()
        try:
            cls.server.make_pki()
            publish_fixture(cls.server.data, cls.server.folder)
            cls.configure(cls.server)
            cls.server.start()
        except BaseException:
            cls.server.stop()
            cls.server.remove()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.server.stop()
        leftovers = cls.server.leftovers()
        cls.server.remove()
        if leftovers:
            raise AssertionError("processes left behind:\n" + "\n".join(leftovers))

    @classmethod
    def configure(cls, server):
        """More vendaro-serve options for the class's server (server.extra_args)."""

    def setUp(self):
        self.server.set_report_mode("ok")

    def assertRun(self, result, code=0):
        self.assertEqual(result.returncode, code, f"stdout:\n{result.stdout}\nstderr:\n{result.stderr}\n"
                         f"nginx:\n{self.server.read('run/logs/error.log')}")

    def server_manifest(self, area):
        with open(os.path.join(self.server.data, area, "manifest.json")) as f:
            return json.load(f)

    def assertSetMatchesServer(self, local_folder, set_name):
        manifest = self.server_manifest("reports")
        self.assertEqual(manifest["set"], set_name)
        self.assertEqual(sorted(os.listdir(local_folder)), sorted(f["name"] for f in manifest["files"]))
        for entry in manifest["files"]:
            self.assertEqual(sha256(os.path.join(local_folder, entry["name"])), entry["sha256"], entry["name"])


def openssl_at_least(major, minor):
    """Whether the openssl on this machine (the library the client links) is at least major.minor."""
    version = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout.split()
    try:
        numbers = [int(part) for part in version[1].split(".")[:2]]
    except (IndexError, ValueError):
        return False
    return numbers >= [major, minor]


class SyncTest(ServedTest):

    def test_sync_fetches_backup_and_report_set_then_is_up_to_date(self):
        home = Home(self.server, self.server.identity)
        result = home.sync()
        self.assertRun(result)
        backup = self.server_manifest("backup")
        local = os.path.join(home.backups, BACKUP_NAME)
        self.assertEqual(sha256(local), backup["sha256"])
        self.assertEqual(os.path.getsize(local), backup["size"])
        self.assertEqual(int(os.stat(local).st_mtime), 1797454800)  # the manifest's "created"
        current = self.server_manifest("reports")["set"]  # generation tests may have replaced the fixture's
        self.assertEqual(home.report_sets(), [folder_name(current)])
        self.assertSetMatchesServer(os.path.join(home.reports, folder_name(current)), current)

        again = home.sync()
        self.assertRun(again)
        self.assertIn("Backup ist aktuell", again.stdout)
        self.assertIn("Bericht ist aktuell", again.stdout)

        # A newer dump published while agents are about: the next run fetches it.
        newer = os.path.join(self.server.folder, "vendaro-2026-12-17.sql.gz")
        with gzip.open(newer, "wb") as f:
            f.write(os.urandom(50_000))
        self.assertEqual(run([kit("vendaro-publish"), "backup", "--data", self.server.data, newer]).returncode, 0)
        self.assertRun(home.sync())
        self.assertEqual(sha256(os.path.join(home.backups, "vendaro-2026-12-17.sql.gz")), sha256(newer))

    def test_generate_publishes_a_new_set_and_downloads_it(self):
        home = Home(self.server, self.server.identity)
        result = home.sync("--generate")
        self.assertRun(result)
        manifest = self.server_manifest("reports")
        self.assertNotEqual(manifest["set"], SET_NAME)
        self.assertEqual(len(manifest["files"]), 3)  # the demo program's three events
        [folder] = home.report_sets()
        self.assertSetMatchesServer(os.path.join(home.reports, folder), manifest["set"])
        # A plain sync afterwards sees the generated set as the current one.
        self.assertIn("Bericht ist aktuell", home.sync().stdout)

    def test_generation_failures_reach_the_command_as_their_own_errors(self):
        cases = [
            ("fail", "nicht erstellt werden"),  # the report program failed: 500
        ]
        for mode, message in cases:
            with self.subTest(mode=mode):
                self.server.set_report_mode(mode)
                before = self.server_manifest("reports")
                result = Home(self.server, self.server.identity).sync("--generate")
                self.assertRun(result, 1)
                self.assertIn(message, result.stdout)
                self.assertEqual(self.server_manifest("reports"), before)  # nothing published

    def test_a_second_generation_while_one_runs_is_refused_as_busy(self):
        self.server.set_report_mode("slow")
        first = subprocess.Popen([SYNC, "--server", self.server.url(), "--ca-file", self.server.server_ca,
                                  "--generate"], env=Home(self.server, self.server.identity).env,
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            deadline = time.monotonic() + 60
            while not os.path.exists(self.server.control + ".inside") and first.poll() is None \
                    and time.monotonic() < deadline:
                time.sleep(0.02)
            self.assertTrue(os.path.exists(self.server.control + ".inside"), "the first never got to the program")
            second = Home(self.server, self.server.identity).sync("--generate")
            self.assertRun(second, 1)
            self.assertIn("bereits ein Bericht", second.stdout)
        finally:
            with open(self.server.control + ".go-on", "w"):
                pass
            out, err = first.communicate(timeout=120)
        self.assertEqual(first.returncode, 0, out + err)

    def test_certificates_the_server_does_not_admit_fail_in_the_handshake(self):
        # The command with a certificate of a foreign CA that carries the right name.
        result = Home(self.server, self.server.foreign_identity).sync()
        self.assertRun(result, 1)
        self.assertNotIn("HTTP", result.stdout)
        # With OpenSSL 3.2 and later (Debian 13) nginx may reset the connection under TLS 1.3 so
        # that its alert is lost; the command must still name the certificate.
        self.assertIn("Client-Zertifikat", result.stdout)

        # No certificate at all, which the command never sends: curl stands in for it. The
        # handshake must end with an alert; an HTTP status (nginx's 400) would be the fault.
        # Over HTTP/1.1, so that curl reads the alert: having chosen h2 in a TLS 1.3 handshake,
        # curl writes its preface at once and may find the connection gone before it reads
        # anything ("getpeername() failed"). No HTTP reply comes over h2 either.
        h2 = run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--http2", "--cacert",
                  self.server.server_ca, self.server.url() + "/backup/manifest.json"])
        self.assertNotEqual(h2.returncode, 0)
        self.assertEqual(h2.stdout, "000")
        for tls in ("--tlsv1.3", "--tls-max"):
            with self.subTest(tls=tls):
                args = [tls, "1.2"] if tls == "--tls-max" else [tls]
                curl = run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--http1.1", *args, "--cacert",
                            self.server.server_ca, self.server.url() + "/backup/manifest.json"])
                self.assertNotEqual(curl.returncode, 0)
                self.assertEqual(curl.stdout, "000")
                # With OpenSSL 3.2 and later the reset described above may hide the alert from curl;
                # what matters is that no HTTP reply came.
                alert = "alert (certificate required|handshake failure)"
                if openssl_at_least(3, 2) and tls == "--tlsv1.3":
                    alert += "|Connection reset by peer"
                self.assertRegex(curl.stderr, alert)

    def test_only_the_five_request_paths_are_served(self):
        pem = os.path.join(self.server.folder, "client.pem")
        if not os.path.exists(pem):
            subprocess.run(["openssl", "pkcs12", "-in", self.server.identity, "-passin", "pass:", "-nodes",
                            "-out", pem], check=True, capture_output=True)
        cases = [
            ("GET", "/backup/manifest.json", 200),
            ("GET", f"/backup/{BACKUP_NAME}", 200),
            ("GET", "/reports/manifest.json", 200),
            ("GET", f"/reports/{SET_NAME}/sales_week-1.csv", 200),
            ("GET", "/backup/.publish.lock", 404),       # the publisher's files stay hidden
            ("GET", "/reports/.generate.lock", 404),
            ("GET", "/backup/", 404),                    # no listings
            ("GET", "/reports/", 404),
            ("GET", f"/reports/{SET_NAME}/", 404),
            ("GET", "/", 404),
            ("GET", "/reports/generate", 403),           # generation only by POST
            ("POST", "/backup/manifest.json", 403),
        ]
        # The same over either protocol: HTTP/2 reaches the twin of the same server.
        for protocol, version in (("--http2", "2"), ("--http1.1", "1.1")):
            for method, path, status in cases:
                with self.subTest(protocol=protocol, method=method, path=path):
                    curl = run(["curl", "-sS", "-o", "/dev/null", "-w", "%{http_code} %{http_version}", protocol,
                                "-X", method, "--cacert", self.server.server_ca, "--cert", pem,
                                self.server.url() + path])
                    self.assertEqual(curl.stdout, f"{status} {version}", curl.stderr)


def log_lines(server, name):
    text = server.read(os.path.join("run", "logs", name))
    return [json.loads(line) for line in text.splitlines() if line.strip()]


class MultiplexedSetTest(ServedTest):
    """A set of many files over HTTP/2, which the kit offers: the command keeps several of them in
    flight on its one connection, and still installs nothing it has not checked."""

    GOOD_SET = "20261217-090000"
    DAMAGED_SET = "20261217-093000"
    RESET_SET = "20261217-100000"
    FILES = 40
    BROKEN = 21  # a file in the middle of the set

    @classmethod
    def configure(cls, server):
        # nginx ends a request answered 444 without a reply: over h2 it resets that one stream.
        include = os.path.join(server.folder, "include")
        os.mkdir(include)
        with open(os.path.join(include, "http-reset.conf"), "w") as f:
            f.write(f"location = /reports/{cls.RESET_SET}/{cls.name(cls.BROKEN)} {{ return 444; }}\n")
        server.extra_args = ["--include-dir", include]

    @staticmethod
    def name(number):
        return f"veranstaltung-{number:03d}.csv"

    def publish(self, set_name):
        folder = tempfile.mkdtemp(prefix="set-", dir=self.server.folder)
        paths = []
        for number in range(1, self.FILES + 1):
            path = os.path.join(folder, self.name(number))
            with open(path, "w") as f:
                f.write("Reihe;Platz\r\n" + "".join(f"{number};{i}\r\n" for i in range(200 + number)))
            paths.append(path)
        result = run([kit("vendaro-publish"), "reports", "--data", self.server.data, "--set", set_name,
                      "--created", "2026-12-17T09:00:00Z", *paths])
        self.assertEqual(result.returncode, 0, result.stderr)

    def sync_counting(self, home):
        """Runs the command; returns its result, the connections (client ports) the report set's
        requests came over, their protocols and the file requests, from the server's log. (The
        backup of a new home comes over a connection of its own, in HTTP/1.1.)"""
        requests = len(log_lines(self.server, "requests.log"))
        result = home.sync()
        report = [entry for entry in log_lines(self.server, "requests.log")[requests:]
                  if entry["uri"].startswith("/reports/")]
        files = [entry for entry in report if entry["uri"].endswith(".csv")]
        return result, len({entry["port"] for entry in report}), {entry["protocol"] for entry in files}, files

    def assertNothingStaged(self, home):
        hidden = [entry for entry in os.listdir(home.reports) if entry.startswith(".")] \
            if os.path.isdir(home.reports) else []
        self.assertEqual(hidden, [])

    def test_a_set_over_http2_arrives_checked_over_one_connection(self):
        self.publish(self.GOOD_SET)
        home = Home(self.server, self.server.identity)
        result, connections, protocols, files = self.sync_counting(home)
        self.assertRun(result)
        self.assertEqual(protocols, {"HTTP/2.0"})
        self.assertEqual(len(files), self.FILES)
        self.assertEqual(connections, 1)
        self.assertEqual(home.report_sets(), [folder_name(self.GOOD_SET)])
        self.assertSetMatchesServer(os.path.join(home.reports, folder_name(self.GOOD_SET)), self.GOOD_SET)

    def test_a_file_failing_its_check_mid_set_installs_nothing(self):
        self.publish(self.DAMAGED_SET)
        served = os.path.join(self.server.data, "reports", self.DAMAGED_SET, self.name(self.BROKEN))
        with open(served, "rb") as f:
            original = f.read()
        with open(served, "wb") as f:  # the same size, other bytes: only the digest can tell
            f.write(original.replace(b";", b","))
        try:
            home = Home(self.server, self.server.identity)
            result, connections, protocols, _ = self.sync_counting(home)
            self.assertRun(result, 1)
            self.assertIn("Prüfsumme", result.stdout)
            self.assertEqual(protocols, {"HTTP/2.0"})
            self.assertEqual(connections, 1)
            self.assertEqual(home.report_sets(), [])
            self.assertNothingStaged(home)
        finally:
            with open(served, "wb") as f:
                f.write(original)
        # Mended on the server: the next run installs the whole set.
        self.assertRun(home.sync())
        self.assertSetMatchesServer(os.path.join(home.reports, folder_name(self.DAMAGED_SET)), self.DAMAGED_SET)

    def test_a_stream_the_server_resets_fails_the_set_and_leaves_nothing(self):
        self.publish(self.RESET_SET)
        home = Home(self.server, self.server.identity)
        result, connections, protocols, files = self.sync_counting(home)
        self.assertRun(result, 1)
        self.assertIn("Bericht", result.stdout)
        self.assertEqual(protocols, {"HTTP/2.0"})
        self.assertEqual(connections, 1)
        self.assertIn(f"/reports/{self.RESET_SET}/{self.name(self.BROKEN)}", [entry["uri"] for entry in files])
        self.assertEqual(home.report_sets(), [])
        self.assertNothingStaged(home)


class RateLimitTest(ServedTest):

    def test_generation_in_quick_succession_is_answered_429(self):
        home = Home(self.server, self.server.identity)
        outputs = []
        for _ in range(15):  # six pass at once, then one per ten seconds: slow runs need a few more
            result = home.sync("--generate")
            outputs.append(result.stdout)
            if result.returncode != 0:
                break
        self.assertIn("einige Sekunden warten", outputs[-1], "\n".join(outputs))
        self.assertGreaterEqual(len(outputs), 3, "the first generations must pass")


class PublishTest(unittest.TestCase):
    """The publisher refuses what the agent would refuse, and leaves the published state alone."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vendaro-publish-test-")
        self.data = os.path.join(self.folder, "data")
        publish_fixture(self.data, self.folder)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def file(self, name, content=b"x\n"):
        path = os.path.join(self.folder, "in", name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)
        return path

    def snapshot(self):
        state = {}
        for top, _, files in os.walk(self.data):
            for name in files:
                if not name.endswith(".lock"):
                    path = os.path.join(top, name)
                    state[os.path.relpath(path, self.data)] = sha256(path)
        return state

    def test_names_the_agent_would_refuse_are_not_published(self):
        invalid = "ungültiger Dateiname"
        cases = [
            ("backup", [".hidden.sql.gz"], invalid),
            ("backup", ["-x.sql.gz"], invalid),
            ("backup", ["_x.sql.gz"], invalid),
            ("backup", ["x y.sql.gz"], invalid),
            ("backup", ["dump.SQL.GZ"], invalid),
            ("backup", ["dump.sql"], invalid),
            ("backup", ["düsseldorf.sql.gz"], invalid),
            ("backup", ["a" * 194 + ".sql.gz"], invalid),  # 201 characters
            ("reports", ["x.CSV"], invalid),
            ("reports", ["x.csv.txt"], invalid),
            ("reports", ["-x.csv"], invalid),
            ("reports", ["ü.csv"], invalid),
            ("reports", ["a.csv", "A.csv"], "gleich"),
        ]
        before = self.snapshot()
        for area, names, message in cases:
            with self.subTest(names=names):
                folder = tempfile.mkdtemp(dir=self.folder)
                paths = []
                for name in names:
                    paths.append(os.path.join(folder, name))
                    with open(paths[-1], "w") as f:
                        f.write("x\n")
                result = run([kit("vendaro-publish"), area, "--data", self.data, *paths])
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.snapshot(), before)

    def test_accepted_edge_names_are_published(self):
        name = "a" * 193 + ".sql.gz"  # 200 characters
        result = run([kit("vendaro-publish"), "backup", "--data", self.data, self.file(name, gzip.compress(b"data"))])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["filename"], name)
        result = run([kit("vendaro-publish"), "reports", "--data", self.data, "--set", "99999999-999999",
                      self.file("sales_week-1.csv")])
        self.assertEqual(result.returncode, 0, result.stderr)

    def test_invalid_sets_and_contents_are_refused(self):
        cases = [
            (["reports", "--set", "2026121-2200000"], [self.file("a.csv")], "Form JJJJMMTT-hhmmss"),
            (["reports", "--set", "20261216_220000"], [self.file("a.csv")], "Form JJJJMMTT-hhmmss"),
            (["reports", "--set", SET_NAME], [self.file("a.csv")], "gibt es schon"),
            (["reports"], [self.file("empty.csv", b"")], "leer"),
            (["backup"], [self.file("empty.sql.gz", b"")], "leer"),
            (["backup", "--created", "2026-12-16T22:00:00.5Z"], [self.file("d.sql.gz")], "Zeitangabe"),
        ]
        before = self.snapshot()
        for args, files, message in cases:
            with self.subTest(args=args, files=[os.path.basename(f) for f in files]):
                result = run([kit("vendaro-publish"), *args[:1], "--data", self.data, *args[1:], *files])
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(message, result.stderr)
                self.assertEqual(self.snapshot(), before)
                self.assertEqual([e for e in os.listdir(os.path.join(self.data, "reports")) if e.startswith(".tmp")],
                                 [])

    def test_older_backups_and_sets_beyond_keep_are_removed_the_current_one_stays(self):
        for day in ("17", "18", "19"):
            path = self.file(f"vendaro-2026-12-{day}.sql.gz", gzip.compress(day.encode()))
            self.assertEqual(run([kit("vendaro-publish"), "backup", "--data", self.data, "--keep", "2",
                                  path]).returncode, 0)
            time.sleep(0.01)  # published later means newer
        self.assertEqual(sorted(e for e in os.listdir(os.path.join(self.data, "backup")) if e.endswith(".gz")),
                         ["vendaro-2026-12-18.sql.gz", "vendaro-2026-12-19.sql.gz"])
        for set_name in ("20261217-080000", "20261218-080000"):
            self.assertEqual(run([kit("vendaro-publish"), "reports", "--data", self.data, "--set", set_name,
                                  "--keep", "2", self.file("a.csv")]).returncode, 0)
        reports = os.path.join(self.data, "reports")
        self.assertEqual(sorted(e for e in os.listdir(reports) if not e.startswith(".") and e != "manifest.json"),
                         ["20261217-080000", "20261218-080000"])
        with open(os.path.join(reports, "manifest.json")) as f:
            self.assertEqual(json.load(f)["set"], "20261218-080000")

    def test_a_damaged_dump_is_refused_and_the_previous_backup_stays_published(self):
        sql = b"".join(b"INSERT INTO verkauf VALUES (%d, 'Reihe 3', 32.00);\n" % i for i in range(20000))
        whole = gzip.compress(sql)
        flipped = bytearray(whole)
        flipped[len(whole) // 2] ^= 0x40
        crc = bytearray(whole)
        crc[-8] ^= 0x01
        cases = [
            ("cut in the header", whole[:6], "abgeschnitten"),
            ("cut in the deflate data", whole[:len(whole) // 2], "abgeschnitten"),
            ("cut in the trailer", whole[:-3], "abgeschnitten"),
            ("a flipped byte", bytes(flipped), "beschädigt"),
            ("a wrong CRC-32", bytes(crc), "CRC-32"),
            ("garbage after the end", whole + b"<html>", "fremde Bytes"),
            ("garbage after zero padding", whole + b"\0" * 512 + b"x", "fremde Bytes"),
            ("not gzip at all", sql, "keine gzip-Datei"),
        ]
        before = self.snapshot()
        for what, content, reason in cases:
            with self.subTest(what):
                result = run([kit("vendaro-publish"), "backup", "--data", self.data,
                              self.file("vendaro-2026-12-17.sql.gz", content)])
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn(reason, result.stderr)
                self.assertIn("bisherige Backup bleibt veröffentlicht", result.stderr)
                self.assertEqual(self.snapshot(), before)
                self.assertEqual([e for e in os.listdir(os.path.join(self.data, "backup")) if e.startswith(".tmp")],
                                 [])

        # What a restore reads as one stream is published: several members, zero padding.
        for what, content in (("two members", whole + gzip.compress(b"-- Dump completed\n")),
                              ("trailing zeros", whole + b"\0" * 4096)):
            with self.subTest(what):
                path = self.file("vendaro-2026-12-18.sql.gz", content)
                result = run([kit("vendaro-publish"), "backup", "--data", self.data, path])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(json.loads(result.stdout)["sha256"], sha256(path))

    def test_an_empty_set_is_published_with_no_files(self):
        result = run([kit("vendaro-publish"), "reports", "--data", self.data, "--set", "20261217-080000"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(json.loads(result.stdout)["files"], [])


class DumpScriptTest(unittest.TestCase):
    """vendaro-dump publishes what the dump command wrote only when the command succeeded."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="vendaro-dump-test-")
        self.data = os.path.join(self.folder, "data")
        self.tmp = os.path.join(self.folder, "tmp")
        os.mkdir(self.tmp)
        publish_fixture(self.data, self.folder)
        self.env = dict(os.environ, TMPDIR=self.tmp)

    def tearDown(self):
        shutil.rmtree(self.folder, ignore_errors=True)

    def manifest(self):
        with open(os.path.join(self.data, "backup", "manifest.json")) as f:
            return json.load(f)

    def dump(self, script):
        return run([kit("vendaro-dump"), "--data", self.data, "--name", "kasse", "--", "sh", "-c", script],
                   env=self.env)

    def test_a_failing_dump_command_publishes_nothing(self):
        # The classic cron line's fault: the command dies half-way, gzip still ends well.
        before = self.manifest()
        for script in ("echo 'CREATE TABLE verkauf (id int);'; exit 3",
                       "echo 'COPY verkauf FROM stdin;'; kill -9 $$",
                       "exit 1"):
            with self.subTest(script=script):
                result = self.dump(script)
                self.assertEqual(result.returncode, 1, result.stdout)
                self.assertIn("nichts veröffentlicht", result.stderr)
                self.assertEqual(self.manifest(), before)
                self.assertEqual(sorted(os.listdir(os.path.join(self.data, "backup"))),
                                 [".history", ".publish.lock", "manifest.json", BACKUP_NAME])
                self.assertEqual(os.listdir(self.tmp), [])

    def test_a_successful_dump_is_published_under_one_dated_name(self):
        result = self.dump("echo 'CREATE TABLE verkauf (id int);'; echo '-- PostgreSQL database dump complete'")
        self.assertEqual(result.returncode, 0, result.stderr)
        manifest = self.manifest()
        self.assertRegex(manifest["filename"], r"^kasse-\d{4}-\d\d-\d\d_\d{4}\.sql\.gz$")
        # Silent on success: under cron any output is a mail a night (the record goes to syslog).
        self.assertEqual((result.stdout, result.stderr), ("", ""))
        with gzip.open(os.path.join(self.data, "backup", manifest["filename"])) as f:
            self.assertTrue(f.read().endswith(b"-- PostgreSQL database dump complete\n"))
        self.assertEqual(os.listdir(self.tmp), [])


def main():
    global SYNC
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--sync", required=True)
    args, rest = parser.parse_known_args()
    SYNC = os.path.abspath(args.sync)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
