#!/usr/bin/env python3
"""Crash consistency: vendaro-backup-sync killed with SIGKILL at random moments.

Each iteration changes what the server offers, starts the sync command (as cron or a systemd
timer would), kills it with SIGKILL at a seeded random moment and checks what a power cut or
a killed process may leave:

  - the settings file parses as one JSON object and was never set aside as broken;
  - the backup under its name is the earlier backup or the new one, complete (digest);
  - every visible directory of the report folder is a complete set (digest of every file);

then runs the command again to the end and checks that it succeeds, installs what the server
offers, leaves nothing hidden behind in the backup, report and settings folders, and keeps one
copy of every set (a set installed but not yet recorded when the kill came is recorded, not
installed again under a second name).

Backup iterations swap the server's backup between two versions of one name, so a download
replaces the earlier file; report iterations publish a new set of many files. Half of the
kills fall anywhere in a run, the other half after the whole backup or set has arrived, where
it is checked, installed and recorded. Once the list holds thirty sets, every new set evicts the
oldest one; eviction iterations kill the command within milliseconds of that set's folder
starting to go, where its files are being deleted. Resumed iterations offer a new backup, let
the server cut its download at a random offset so that the failed run keeps the part, and kill
the next run while it goes on from that part.

Needs the build's vendaro-backup-sync and reliability_pki, python3 and tests/support/test_server.py.
"""

import argparse
import base64
import hashlib
import json
import os
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER_SCRIPT = os.path.join(HERE, "..", "support", "test_server.py")
MIB = 1024 * 1024
BACKUP_NAME = "vendaro-nacht.sql.gz"
MAX_SETS = 30  # the newest sets the program keeps
SETTINGS_LOCK = ".settings.json.lock"  # the settings file's advisory lock, kept on purpose


class Failure(Exception):
    pass


_digests = {}


def sha256_file(path):
    """The file's digest; a file whose inode, size and time stamps are those of the last
    reading is not read again (a rename or a write changes them)."""
    info = os.stat(path)
    key = (path, info.st_ino, info.st_size, info.st_mtime_ns, info.st_ctime_ns)
    if key not in _digests:
        _digests[key] = _read_digest(path)
    return _digests[key]


def _read_digest(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        while True:
            chunk = f.read(4 * MIB)
            if not chunk:
                break
            digest.update(chunk)
    return digest.hexdigest()


def write_backup(path, size, seed):
    """A gzip dump (stored blocks, so it is written fast) of about size bytes that differ per seed
    and per MiB, as the program's gzip test wants a readable backup; returns its size and digest."""
    rng = random.Random(seed)
    block = bytearray(rng.getrandbits(8) for _ in range(4096)) * (MIB // 4096)
    digest = hashlib.sha256()
    gzip = zlib.compressobj(0, zlib.DEFLATED, 31)
    written = 0
    with open(path, "wb") as f:
        def put(data):
            nonlocal written
            f.write(data)
            digest.update(data)
            written += len(data)

        payload = 0
        index = 0
        while payload < size:
            block[0:8] = index.to_bytes(8, "little")
            piece = bytes(block[: min(MIB, size - payload)])
            put(gzip.compress(piece))
            payload += len(piece)
            index += 1
        put(gzip.flush())
    return written, digest.hexdigest()


def replace_file(path, data):
    temporary = path + ".tmp"
    with open(temporary, "wb") as f:
        f.write(data)
    os.replace(temporary, path)


class Harness:
    def __init__(self, args):
        self.args = args
        self.rng = random.Random(args.seed)
        self.work = tempfile.mkdtemp(prefix="vendaro-crash-")
        self.docroot = os.path.join(self.work, "docroot")
        self.store = os.path.join(self.work, "store")
        self.home = os.path.join(self.work, "home")
        self.pki = os.path.join(self.work, "pki")
        for folder in (self.docroot, self.store, self.home, os.path.join(self.work, "control")):
            os.makedirs(folder)
        self.config = os.path.join(self.home, ".config", "de.vendaro.Backup")
        self.settings = os.path.join(self.config, "settings.json")
        self.backup_folder = os.path.join(self.home, "Downloads", "vendaro_backup")
        self.report_folder = os.path.join(self.home, "Downloads", "Berichte")
        self.server = None
        self.backups = {}  # version -> (size, digest)
        self.offered = None
        self.sets = {}  # set name -> {file name: (size, digest)}
        self.newest_set = None
        self.set_counter = 0
        self.stats = {"kills": 0, "killed_running": 0, "violations": 0, "runs": 0, "evictions_cut": 0,
                      "resumed_cut": 0}
        self.rule_id = 0

    # ---- set-up

    def start(self):
        subprocess.run([os.path.join(self.args.build, "tests", "reliability", "reliability_pki"), self.pki],
                       check=True)
        identities = os.path.join(self.home, ".local", "share", "de.vendaro.Backup", "identities")
        os.makedirs(identities)
        shutil.copy(os.path.join(self.pki, "office.pem"), identities)
        os.chmod(os.path.join(identities, "office.pem"), 0o600)  # others' access: not used
        self.server = subprocess.Popen(
            [sys.executable, SERVER_SCRIPT, "--host", "127.0.0.1",
             "--cert", os.path.join(self.pki, "server.pem"), "--key", os.path.join(self.pki, "server.key"),
             "--client-ca", os.path.join(self.pki, "client-ca.pem"), "--client-certs", "required",
             "--docroot", self.docroot, "--control", os.path.join(self.work, "control")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        line = self.server.stdout.readline().decode()
        if not line.startswith("PORT "):
            raise Failure("the test server did not start: %r" % line)
        self.url = "https://127.0.0.1:%d" % int(line.split()[1])
        os.makedirs(os.path.join(self.docroot, "backup"))
        os.makedirs(os.path.join(self.docroot, "reports"))
        size = self.args.size
        for version, version_size in (("a", size), ("b", size - 4099)):
            path = os.path.join(self.store, version)
            self.backups[version] = write_backup(path, version_size, seed=ord(version))

    def stop(self):
        if self.server:
            self.server.kill()
            self.server.wait()
        shutil.rmtree(self.work, ignore_errors=True)

    # ---- what the server offers

    def offer_backup(self, version):
        link = os.path.join(self.docroot, "backup", BACKUP_NAME)
        temporary = link + ".link"
        if os.path.lexists(temporary):
            os.remove(temporary)
        os.symlink(os.path.join(self.store, version), temporary)
        os.replace(temporary, link)
        size, digest = self.backups[version]
        manifest = {"filename": BACKUP_NAME, "sha256": digest, "size": size, "created": "2026-12-06T22:15:00Z"}
        replace_file(os.path.join(self.docroot, "backup", "manifest.json"), json.dumps(manifest).encode())
        self.offered = version

    def offer_new_set(self):
        # One set per minute of a day: distinct directories, names the program can tell apart.
        self.set_counter += 1
        hours, minutes = divmod(self.set_counter, 60)
        name = "20261207-%02d%02d00" % (hours % 24, minutes)
        files = {}
        folder = os.path.join(self.docroot, "reports", name)
        os.makedirs(folder)
        manifest_files = []
        for index in range(self.args.files):
            data = ("Reihe;Platz;Set %s;Datei %d\n" % (name, index)).encode() * self.rng.randint(20, 200)
            file_name = "veranstaltung-%03d.csv" % index
            with open(os.path.join(folder, file_name), "wb") as f:
                f.write(data)
            digest = hashlib.sha256(data).hexdigest()
            files[file_name] = (len(data), digest)
            manifest_files.append({"name": file_name, "rows": 20, "size": len(data), "sha256": digest})
        manifest = {"set": name, "created": "2026-12-07T%02d:%02d:00Z" % (hours % 24, minutes),
                    "files": manifest_files}
        replace_file(os.path.join(self.docroot, "reports", "manifest.json"), json.dumps(manifest).encode())
        self.sets[name] = files
        self.newest_set = name
        return name

    # ---- the command

    def command(self):
        env = {"HOME": self.home, "XDG_CONFIG_HOME": os.path.join(self.home, ".config"),
               "XDG_DATA_HOME": os.path.join(self.home, ".local", "share"), "LANG": "C.UTF-8",
               "PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        binary = os.path.join(self.args.build, "src", "cli", "vendaro-backup-sync")
        return [binary, "--server", self.url, "--ca-file", os.path.join(self.pki, "server-root.pem")], env

    def run_to_end(self, what, watch=None):
        """Runs the command to its end; returns how long it took and, with watch, how long
        it still ran after watch() first held."""
        argv, env = self.command()
        started = time.monotonic()
        process = subprocess.Popen(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        reached = None
        if watch:
            while process.poll() is None and reached is None:
                if watch():
                    reached = time.monotonic()
                else:
                    time.sleep(0.0005)
        output, _ = process.communicate(timeout=900)
        ended = time.monotonic()
        self.stats["runs"] += 1
        if process.returncode != 0:
            raise Failure("%s: the command failed (%d):\n%s" % (what, process.returncode,
                                                                  output.decode(errors="replace")))
        return ended - started, (ended - reached if reached else 0.0)

    def run_and_kill(self, delay, watch):
        """Starts the command and kills it after delay seconds, or as soon as watch() holds
        (then after delay seconds more)."""
        argv, env = self.command()
        process = subprocess.Popen(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if watch:
            deadline = time.monotonic() + 600
            while process.poll() is None and not watch() and time.monotonic() < deadline:
                time.sleep(0.0005)
        time.sleep(delay)
        self.stats["kills"] += 1
        if process.poll() is None:
            process.send_signal(signal.SIGKILL)
            self.stats["killed_running"] += 1
        process.wait()
        self.stats["runs"] += 1

    # ---- checks

    def violation(self, text):
        self.stats["violations"] += 1
        print("VIOLATION: " + text, flush=True)

    def read_settings(self):
        brokens = [n for n in os.listdir(self.config) if n.startswith("settings.json.broken")] \
            if os.path.isdir(self.config) else []
        if brokens:
            self.violation("the settings file was found damaged and set aside: %s" % brokens)
        if not os.path.exists(self.settings):
            return {}
        with open(self.settings, "rb") as f:
            text = f.read()
        try:
            document = json.loads(text)
        except ValueError as error:
            self.violation("settings.json does not parse (%s): %r" % (error, text[:200]))
            return {}
        if not isinstance(document, dict):
            self.violation("settings.json is not one JSON object")
            return {}
        return document

    def records(self, settings):
        stored = settings.get("reportSets")
        if not stored:
            return []
        try:
            return json.loads(base64.b64decode(stored["data"]))
        except (ValueError, KeyError, TypeError) as error:
            self.violation("the record list does not decode: %s" % error)
            return []

    def check_backup(self, require_offered):
        path = os.path.join(self.backup_folder, BACKUP_NAME)
        if not os.path.exists(path):
            self.violation("the backup is gone")
            return
        size = os.path.getsize(path)
        matches = [v for v, (s, d) in self.backups.items() if s == size and sha256_file(path) == d]
        if not matches:
            self.violation("the backup is neither the earlier nor the new one (size %d)" % size)
        elif require_offered and matches[0] != self.offered:
            self.violation("the healthy run did not install the offered backup")

    def set_of_directory(self, name):
        """The set a directory name of the report folder stands for (YYYY-MM-DD_hhmm...)."""
        if len(name) < 15 or name[4] != "-" or name[10] != "_":
            return None
        candidate = "%s%s%s-%s00" % (name[0:4], name[5:7], name[8:10], name[11:15])
        return candidate if candidate in self.sets else None

    def check_reports(self, settings):
        if not os.path.isdir(self.report_folder):
            return
        for name in sorted(os.listdir(self.report_folder)):
            if name.startswith("."):
                continue
            directory = os.path.join(self.report_folder, name)
            set_name = self.set_of_directory(name)
            if set_name is None:
                self.violation("an unknown directory in the report folder: %s" % name)
                continue
            for file_name, (size, digest) in self.sets[set_name].items():
                path = os.path.join(directory, file_name)
                if not os.path.isfile(path) or os.path.getsize(path) != size or sha256_file(path) != digest:
                    self.violation("the report folder shows an incomplete set: %s (%s)" % (name, file_name))
                    break
        for record in self.records(settings):
            if not os.path.isdir(record["path"]):
                self.violation("a recorded set has no directory: %s" % record["path"])

    def check_one_copy_per_set(self):
        if not os.path.isdir(self.report_folder):
            return
        copies = {}
        for name in os.listdir(self.report_folder):
            set_name = self.set_of_directory(name) if not name.startswith(".") else None
            if set_name:
                copies.setdefault(set_name, []).append(name)
        for set_name, names in sorted(copies.items()):
            if len(names) > 1:
                self.violation("the set %s is installed %d times: %s" % (set_name, len(names), sorted(names)))

    def check_nothing_hidden(self):
        for folder, allowed in ((self.backup_folder, ()), (self.report_folder, ()), (self.config, (SETTINGS_LOCK,))):
            if not os.path.isdir(folder):
                continue
            left = [n for n in os.listdir(folder) if n.startswith(".") and n not in allowed]
            if left:
                self.violation("left behind in %s after the next run: %s" % (folder, left))

    def after_kill(self):
        settings = self.read_settings()
        self.check_backup(require_offered=False)
        self.check_reports(settings)

    def after_healthy_run(self):
        settings = self.read_settings()
        self.check_backup(require_offered=True)
        self.check_reports(settings)
        self.check_one_copy_per_set()
        self.check_nothing_hidden()
        if "lastError" in settings or "lastReportError" in settings:
            self.violation("an error is recorded after a healthy run: %s / %s"
                           % (settings.get("lastError"), settings.get("lastReportError")))
        newest = [r for r in self.records(settings) if r["set"] == self.newest_set]
        if not newest:
            self.violation("the newest set %s is not recorded" % self.newest_set)

    def forget_newest_record(self):
        """The state a kill between a set's install and its record leaves, made on purpose: the
        set's directory in place, its record missing. The next run must record that directory
        and install no second copy."""
        name = self.offer_new_set()
        self.run_to_end("a set whose record is then dropped")
        settings = self.read_settings()
        kept = [r for r in self.records(settings) if r["set"] != name]
        settings["reportSets"] = {"data": base64.b64encode(json.dumps(kept).encode()).decode()}
        replace_file(self.settings, json.dumps(settings).encode())
        self.run_to_end("the run after the dropped record")
        self.after_healthy_run()

    # ---- the loop

    def backup_downloaded(self):
        """The whole backup is in its hidden file: what follows is the check and the install."""
        temporary = os.path.join(self.backup_folder, "." + BACKUP_NAME + ".download")
        try:
            return os.path.getsize(temporary) >= self.backups[self.offered][0]
        except OSError:
            return False

    def set_downloaded(self):
        """Every file of the set is in its staging directory: what follows is the last check,
        the install and the record."""
        try:
            for name in os.listdir(self.report_folder):
                staging = os.path.join(self.report_folder, name)
                if name.startswith(".") and name.endswith(".download") and len(os.listdir(staging)) >= self.args.files:
                    return True
        except OSError:
            pass
        return False

    def cut_backup(self):
        """A new backup whose download the server cuts at a random offset, once: the failed run
        keeps the part for the next run, which the caller then kills while it goes on from it.
        Returns the watch for that: the kept part has begun to grow."""
        version = "b" if self.offered == "a" else "a"
        self.offer_backup(version)
        cut = self.rng.randint(1, self.backups[version][0] - 1)
        self.rule_id += 1
        rules = {"/backup/" + BACKUP_NAME: {"id": self.rule_id, "cutAt": cut, "times": 1}}
        replace_file(os.path.join(self.work, "control", "rules.json"), json.dumps(rules).encode())
        argv, env = self.command()
        process = subprocess.run(argv, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=900)
        self.stats["runs"] += 1
        part = os.path.join(self.backup_folder, "." + BACKUP_NAME + ".download")
        if process.returncode == 0 or not os.path.exists(part + ".resume"):
            self.violation("a download cut at %d bytes kept no part (exit %d)" % (cut, process.returncode))

        def growing():
            try:
                return os.path.getsize(part) > cut
            except OSError:
                return False
        return growing

    def oldest_set_going(self):
        """What watches a run that evicts the oldest recorded set: true once its folder is no
        longer whole under its name."""
        records = self.records(self.read_settings())
        if len(records) < MAX_SETS:
            raise Failure("an eviction iteration with %d recorded sets" % len(records))
        folder = records[0]["path"]
        first = os.path.join(folder, sorted(records[0]["files"])[0])
        return lambda: not os.path.exists(first)

    def fill_to_the_cap(self):
        """New sets until thirty are recorded: from then on every new set evicts the oldest."""
        while len(self.records(self.read_settings())) < MAX_SETS:
            self.offer_new_set()
            self.run_to_end("a set to fill the list")
        self.after_healthy_run()

    def offer(self, kind):
        if kind == "backup":
            self.offer_backup("b" if self.offered == "a" else "a")
            return self.backup_downloaded
        if kind == "resumed":
            return self.cut_backup()
        if kind == "eviction":
            going = self.oldest_set_going()
            self.offer_new_set()
            return going
        self.offer_new_set()
        return self.set_downloaded

    def iterate(self, index, kind, timing):
        watch = self.offer(kind)
        if kind == "eviction":
            # Deleting a set's files takes milliseconds: the kill falls inside that span.
            self.run_and_kill(self.rng.uniform(0, 0.004), watch)
            if any(n.endswith(".evicted") for n in os.listdir(self.report_folder)):
                self.stats["evictions_cut"] += 1
            self.after_kill()
            self.run_to_end("eviction iteration %d" % index)
            self.after_healthy_run()
            return
        if kind == "resumed":
            # Killed while it goes on from the kept part, somewhere in what is left of the run.
            self.run_and_kill(self.rng.uniform(0, timing["backup"][0] * 0.6), watch)
            if os.path.exists(os.path.join(self.backup_folder, "." + BACKUP_NAME + ".download.resume")):
                self.stats["resumed_cut"] += 1
            self.after_kill()
            self.run_to_end("resumed iteration %d" % index)
            self.after_healthy_run()
            return
        whole, tail = timing[kind]
        if index % 2 == 1:
            # Targeted: somewhere between the end of the download and the end of the run.
            self.run_and_kill(self.rng.uniform(0, tail * 1.1), watch)
        else:
            self.run_and_kill(self.rng.uniform(0, whole * 1.1), None)
        self.after_kill()
        self.run_to_end("%s iteration %d" % (kind, index))
        self.after_healthy_run()

    def run(self):
        self.start()
        # The earlier state, then how long a run of each kind takes, and how long it still
        # runs once its download is complete.
        self.offer_backup("a")
        self.offer_new_set()
        self.run_to_end("first run")
        self.after_healthy_run()
        timing = {}
        for kind in ("backup", "reports"):
            watch = self.offer(kind)
            timing[kind] = self.run_to_end("timing the " + kind, watch)
        self.after_healthy_run()
        self.forget_newest_record()
        print("crash consistency: a run with a backup of %d MiB takes %.2f s (%.2f s after its download), "
              "with a set of %d files %.2f s (%.2f s after its download); seed %d"
              % (self.args.size // MIB, timing["backup"][0], timing["backup"][1], self.args.files,
                 timing["reports"][0], timing["reports"][1], self.args.seed), flush=True)
        self.fill_to_the_cap()
        for index in range(self.args.iterations):
            for kind in ("backup", "reports", "eviction", "resumed"):
                self.iterate(index, kind, timing)
            if (index + 1) % 5 == 0:
                print("  %d of %d iterations, %d violations so far" % (index + 1, self.args.iterations,
                                                                       self.stats["violations"]), flush=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", required=True, help="the build folder (with src/cli/vendaro-backup-sync)")
    parser.add_argument("--short", action="store_true", help="the CI form: a small backup, a few iterations")
    parser.add_argument("--seed", type=int, default=20261207)
    parser.add_argument("--iterations", type=int, help="kills of each kind (default 30, short 4)")
    parser.add_argument("--size", type=int, help="backup size in bytes (default 1 GiB, short 48 MiB)")
    parser.add_argument("--files", type=int, help="files per report set (default 400, short 150)")
    args = parser.parse_args()
    args.iterations = args.iterations or (4 if args.short else 30)
    args.size = args.size or (48 * MIB if args.short else 1024 * MIB)
    args.files = args.files or (150 if args.short else 400)

    harness = Harness(args)
    try:
        harness.run()
    except (Failure, subprocess.TimeoutExpired) as error:
        print("FAILED: %s" % error, flush=True)
        harness.stats["violations"] += 1
    finally:
        harness.stop()
    stats = harness.stats
    print("Crash consistency: %d kills (%d while the command ran, %d inside an eviction, %d leaving a resumed part), "
          "%d runs, %d violations"
          % (stats["kills"], stats["killed_running"], stats["evictions_cut"], stats["resumed_cut"], stats["runs"],
             stats["violations"]), flush=True)
    return 1 if stats["violations"] else 0


if __name__ == "__main__":
    sys.exit(main())
