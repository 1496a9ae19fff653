#!/usr/bin/env python3
"""Runs a command on a pseudo terminal of its own, as a person at a terminal would: the pty is
its controlling terminal, stdin, stdout and stderr. When the output shows the text given with
--when, the text given with --type is typed. Everything the terminal showed is copied to
stdout; the exit code is the command's (124 when it ran longer than 60 seconds)."""
import argparse
import os
import pty
import select
import signal
import sys
import time

parser = argparse.ArgumentParser()
parser.add_argument("--when", default="")
parser.add_argument("--type", default=None)
parser.add_argument("command", nargs=argparse.REMAINDER)
args = parser.parse_args()
command = args.command[1:] if args.command and args.command[0] == "--" else args.command

pid, fd = pty.fork()
if pid == 0:
    os.execvp(command[0], command)

output = b""
typed = args.type is None
deadline = time.monotonic() + 60
while True:
    if time.monotonic() > deadline:
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.stdout.buffer.write(output)
        sys.exit(124)
    ready, _, _ = select.select([fd], [], [], 0.1)
    if ready:
        try:
            data = os.read(fd, 4096)
        except OSError:  # EIO: the command has closed the terminal
            data = b""
        if not data:
            break
        output += data
    if not typed and args.when.encode() in output:
        os.write(fd, args.type.encode())
        typed = True

_, status = os.waitpid(pid, 0)
sys.stdout.buffer.write(output)
sys.exit(os.waitstatus_to_exitcode(status))
