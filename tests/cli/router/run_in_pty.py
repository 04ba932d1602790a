#!/usr/bin/python3
"""Runs a program with its stdout and/or stderr on a terminal of its own, and reports what it wrote.

Usage: /usr/bin/python3 run_in_pty.py {tty|pipe} {tty|pipe} PROGRAM [ARGS...]

The first word is for stdout, the second for stderr. Each terminal is a pseudo-terminal whose output
processing is off (no LF -> CR LF), so the bytes read are exactly the bytes written. stdin is
/dev/null. Prints one JSON line: {"exit": CODE, "out": BASE64, "err": BASE64}; CODE is negative for a
program ended by a signal. Gives up after 60 s.
"""

import base64
import json
import os
import select
import subprocess
import sys
import termios
import time


def channel(kind):
    if kind == "pipe":
        r, w = os.pipe()
        return r, w
    master, slave = os.openpty()
    attrs = termios.tcgetattr(slave)
    attrs[1] &= ~termios.OPOST
    termios.tcsetattr(slave, termios.TCSANOW, attrs)
    return master, slave


def main():
    out_r, out_w = channel(sys.argv[1])
    err_r, err_w = channel(sys.argv[2])
    p = subprocess.Popen(sys.argv[3:], stdin=subprocess.DEVNULL, stdout=out_w, stderr=err_w)
    os.close(out_w)
    os.close(err_w)
    got = {out_r: b"", err_r: b""}
    open_fds = [out_r, err_r]
    deadline = time.monotonic() + 60
    while open_fds and time.monotonic() < deadline:
        ready, _, _ = select.select(open_fds, [], [], 0.2)
        for fd in ready:
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # a terminal whose last writer has gone reads as EIO
                chunk = b""
            if chunk:
                got[fd] += chunk
            else:
                open_fds.remove(fd)
    try:
        code = p.wait(timeout=max(0.1, deadline - time.monotonic()))
    except subprocess.TimeoutExpired:
        p.kill()
        code = p.wait()
    print(json.dumps({"exit": code,
                      "out": base64.b64encode(got[out_r]).decode(),
                      "err": base64.b64encode(got[err_r]).decode()}))


if __name__ == "__main__":
    main()
