#!/usr/bin/python3
"""Idle cost of the tray agent against a minimal Qt tray program, measured in the same run.

Both run in a private desktop (tests/desktop/desktop_session.py: Xvfb, session bus, stand-in
panel) with a fresh home. The agent has no client identity, so its launch run ends at once
without any network; after it, the agent waits for its hourly timer, as it does most of the
day. Over the measured span the script reads from /proc, for every thread of each process:
context switches (each is a wake-up: a thread that slept and ran again), CPU time, and at the
end the peak resident set (VmHWM).

    agent_idle.py --agent BIN --peer BIN [--floor BIN] [--seconds 300] [--settle 25]
"""

import argparse
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "desktop"))
import desktop_session  # noqa: E402

TICKS = os.sysconf("SC_CLK_TCK")


def sample(pid):
    switches = 0
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/status" % (pid, task)) as f:
            for line in f:
                if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                    switches += int(line.split()[1])
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICKS  # utime + stime
    status = {}
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.strip()
    # Shared library pages count whole in RSS; PSS shares them out among the processes that map
    # them, which tells what the agent adds to a desktop where Qt is loaded anyway.
    pss = 0
    with open("/proc/%d/smaps_rollup" % pid) as f:
        for line in f:
            if line.startswith("Pss:"):
                pss = int(line.split()[1])
    return {"switches": switches, "cpu": cpu, "hwm_kib": int(status["VmHWM"].split()[0]), "pss_kib": pss,
            "threads": int(status["Threads"])}


def measure(session, argv, settle, seconds, label):
    proc = session.spawn(argv)
    session.wait_for_item(timeout=30)
    print("%s: started, settling for %d s ..." % (label, settle), file=sys.stderr, flush=True)
    time.sleep(settle)
    first = sample(proc.pid)
    time.sleep(seconds)
    last = sample(proc.pid)
    if proc.poll() is not None:
        raise RuntimeError("%s ended during the measurement" % label)
    session._end(proc)
    minutes = seconds / 60.0
    return {"wakeups_per_minute": (last["switches"] - first["switches"]) / minutes,
            "cpu_percent": 100.0 * (last["cpu"] - first["cpu"]) / seconds,
            "hwm_kib": last["hwm_kib"], "pss_kib": last["pss_kib"], "threads": last["threads"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--agent", required=True)
    parser.add_argument("--peer", required=True)
    parser.add_argument("--seconds", type=int, default=300)
    parser.add_argument("--floor", help="the peer with libcurl started and an ICU date formatted")
    parser.add_argument("--settle", type=int, default=25, help="past the launch run 15 s after start")
    args = parser.parse_args()

    results = {}
    runs = [("agent", args.agent), ("peer", args.peer)] + ([("floor", args.floor)] if args.floor else [])
    for label, binary in runs:
        # A session each: the peer must not find the agent's tray item or home.
        with desktop_session.DesktopSession() as session:
            results[label] = measure(session, [binary], args.settle if label == "agent" else 5, args.seconds,
                                     label)

    agent, peer = results["agent"], results["peer"]
    ratio = agent["hwm_kib"] / peer["hwm_kib"]
    print("idle over %d s (after %d s of start-up)" % (args.seconds, args.settle))
    print("%-34s %12s %12s %8s %8s" % ("", "vendaro-backup", "minimal tray", "ratio", "target"))
    print("%-34s %12.2f %12.2f %8s %8s" % ("wake-ups per minute (all threads)", agent["wakeups_per_minute"],
                                           peer["wakeups_per_minute"], "", "<= 1"))
    print("%-34s %12.3f %12.3f %8s %8s" % ("CPU %", agent["cpu_percent"], peer["cpu_percent"], "", "0"))
    print("%-34s %12d %12d %8.2f %8s" % ("peak RSS (VmHWM), KiB", agent["hwm_kib"], peer["hwm_kib"], ratio,
                                         "<= 1.3"))
    print("%-34s %12d %12d %8.2f" % ("PSS at the end, KiB (for context)", agent["pss_kib"], peer["pss_kib"],
                                     agent["pss_kib"] / peer["pss_kib"]))
    print("%-34s %12d %12d" % ("threads", agent["threads"], peer["threads"]))
    if "floor" in results:
        # What the libraries alone add: an agent that transfers in its own process and formats
        # its dates with ICU cannot go below this.
        floor = results["floor"]["hwm_kib"]
        print("%-34s %12s %12d %8.2f" % ("floor: minimal tray + libcurl + ICU", "", floor, floor / peer["hwm_kib"]))
    met = agent["wakeups_per_minute"] <= 1.0 and agent["cpu_percent"] < 0.05 and ratio <= 1.3
    print("targets met" if met else "TARGETS MISSED")
    return 0 if met else 1


if __name__ == "__main__":
    sys.exit(main())
