#!/usr/bin/python3
"""A run started from the tray agent against the same run of vendaro-backup-sync.

Both are driven against the HTTPS test server with client-certificate checking on loopback,
with a fresh home each time, so every run downloads the whole backup and report set:
  - the command: its wall time;
  - the agent (vendaro-backup-e2e: the agent built for that server): from the "clicked"
    event on "Jetzt synchronisieren" in its exported menu until the menu shows the report
    run's result, in a private desktop (tests/desktop/desktop_session.py).
Alternating runs, median of --runs each.

    agent_run.py --build DIR [--backup-mib 256] [--report-files 50] [--runs 3]
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "agent"))
import e2e_world  # noqa: E402
import desktop_session  # noqa: E402



def offer(docroot, backup_mib, report_files):
    backup = os.path.join(docroot, "backup", "vendaro.sql.gz")
    os.makedirs(os.path.dirname(backup))
    digest = hashlib.sha256()
    with open(backup, "wb") as f:
        block = os.urandom(1024 * 1024)
        for _ in range(backup_mib):
            f.write(block)
            digest.update(block)
    e2e_world.write(os.path.join(docroot, "backup", "manifest.json"), json.dumps({
        "filename": "vendaro.sql.gz", "sha256": digest.hexdigest(), "size": backup_mib * 1024 * 1024,
        "created": "2026-12-17T03:00:00Z"}).encode())
    files = []
    for index in range(report_files):
        data = os.urandom(20 * 1024)
        name = "veranstaltung-%04d.csv" % index
        e2e_world.write(os.path.join(docroot, "reports", "20261217-050000", name), data)
        files.append({"name": name, "rows": 1, "size": len(data), "sha256": hashlib.sha256(data).hexdigest()})
    e2e_world.write(os.path.join(docroot, "reports", "manifest.json"), json.dumps({
        "set": "20261217-050000", "created": "2026-12-17T05:00:00Z", "files": files}).encode())


def install_identity(home_env, pki):
    identities = os.path.join(home_env["XDG_DATA_HOME"], "de.vendaro.Backup", "identities")
    os.makedirs(identities, mode=0o700)
    shutil.copyfile(os.path.join(pki, "office.pem"), os.path.join(identities, "office.pem"))
    os.chmod(os.path.join(identities, "office.pem"), 0o600)  # others' access: not used


def server_port(build):
    """The port compiled into the build's end-to-end agent (one per build folder)."""
    with open(os.path.join(build, "tests", "agent", "e2e", "port"), encoding="ascii") as f:
        return int(f.read())


def command_run(build, pki, work):
    home = tempfile.mkdtemp(dir=work)
    env = dict(os.environ, HOME=home, XDG_CONFIG_HOME=home + "/.config", XDG_DATA_HOME=home + "/.local/share")
    env.pop("XDG_RUNTIME_DIR", None)
    install_identity(env, pki)
    started = time.monotonic()
    subprocess.run([os.path.join(build, "src", "cli", "vendaro-backup-sync"), "--quiet", "--server",
                    "https://localhost:%d" % server_port(build), "--ca-file", os.path.join(pki, "server-root.pem")],
                   env=env, check=True)
    elapsed = time.monotonic() - started
    shutil.rmtree(home)
    return elapsed


def agent_run(build, pki):
    with desktop_session.DesktopSession() as session:
        install_identity(session.env, pki)
        session.spawn([os.path.join(build, "tests", "agent", "vendaro-backup-e2e")])
        item = session.wait_for_item(timeout=30)
        row = session.menu_row(item, "Jetzt synchronisieren").id
        started = time.monotonic()
        session.menu_event(item, row)
        session.wait_for(lambda: any(r.text.startswith("Letzter Bericht: ") for r in session.menu_rows(item)),
                         timeout=600, what="the run to end")
        return time.monotonic() - started


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--backup-mib", type=int, default=256)
    parser.add_argument("--report-files", type=int, default=50)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    build = os.path.abspath(args.build)

    work = tempfile.mkdtemp(prefix="vendaro-agent-run-", dir=os.environ.get("BENCH_TMPDIR", "/var/tmp"))
    server = None
    try:
        pki = os.path.join(work, "pki")
        subprocess.run([os.path.join(build, "tests", "reliability", "reliability_pki"), pki], check=True)
        # The agent trusts the root compiled in when the build was configured: its server
        # certificate, and the root for the command's --ca-file, come from beside it.
        for name in ("server.pem", "server.key", "server-root.pem"):
            shutil.copyfile(os.path.join(build, "tests", "agent", "e2e", name), os.path.join(pki, name))
        docroot = os.path.join(work, "docroot")
        offer(docroot, args.backup_mib, args.report_files)
        server = e2e_world.start_server(pki, docroot, os.path.join(work, "control"), server_port(build))
        command, agent = [], []
        for _ in range(args.runs):
            command.append(command_run(build, pki, work))
            agent.append(agent_run(build, pki))
        c, a = statistics.median(command), statistics.median(agent)
        print("backup %d MiB + report set of %d files, median of %d" % (args.backup_mib, args.report_files, args.runs))
        print("  vendaro-backup-sync: %.2f s  (%s)" % (c, ", ".join("%.2f" % x for x in command)))
        print("  tray agent run:      %.2f s  (%s)" % (a, ", ".join("%.2f" % x for x in agent)))
        print("  ratio agent / command: %.2f (target: the same within noise)" % (a / c))
    finally:
        if server:
            e2e_world.stop_server(server)
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
