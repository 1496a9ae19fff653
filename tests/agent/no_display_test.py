#!/usr/bin/python3
"""The agent started outside a graphical session (ssh, a cron job, a stale DISPLAY) says so in
German and exits with 1, for each way the session can be missing.

    no_display_test.py AGENT
"""

import subprocess
import sys
import tempfile


def main():
    agent = sys.argv[1]
    failures = 0
    cases = [("no display at all", {}), ("a DISPLAY nobody serves", {"DISPLAY": ":4711"})]
    with tempfile.TemporaryDirectory() as home:
        for what, extra in cases:
            env = {"HOME": home, "PATH": "/usr/bin:/bin", "LANG": "C.UTF-8",
                   "DBUS_SESSION_BUS_ADDRESS": "unix:path=/nonexistent/vendaro-tests", **extra}
            result = subprocess.run([agent], env=env, capture_output=True, text=True, timeout=30)
            ok = (result.returncode == 1 and "Keine grafische Sitzung gefunden" in result.stderr
                  and "qt.qpa" not in result.stderr and not result.stdout)
            if not ok:
                failures += 1
                print("FAILED: %s: exit %d, stderr %r" % (what, result.returncode, result.stderr))
    print("%d passed, %d failed" % (len(cases) - failures, failures))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
