#!/usr/bin/python3
"""What one rudosim costs while it serves a capped fleet upgrade, against the fleet's size.

    /usr/bin/python3 bench/bench_sim_scale.py --build build [--routers 1,1000,4000] [--loops sim,qt]
                                                           [--before OTHER/rudosim] [--perf DIR]

For each fleet size N: N k70 routers capped at 0.5 MB/s (--rate) on ONE rudosim, a 4 MiB image from
`rudosim maker`, and `rudoctl upgrade --folder fleet` with default settings, as bench_fleet_upgrade.py
runs it. Each size runs once per event loop (--loops): `sim`, rudosim's own loop, and `qt`, Qt's
(RUDOSIM_QT_EVENT_LOOP=1), so both are measured in the same run on the same load. With --before
PATH, the loop `before` runs that rudosim binary instead (an earlier build), in the same way.

Every line: wall, the simulator's CPU over the upgrade (/proc/PID/stat utime + stime), that CPU per
1,000 routers and per second of wall, rudoctl's CPU, the routers not on the new version, and the load
average. With --perf DIR, each simulator runs under `perf record -g` into DIR/<loop>-<N>.data.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fleet_upgrade import (OLD, PASSWORD, addr, check_upgraded, load, proc_cpu,  # noqa: E402
                                 run_upgrade, setup_dir, start_site)

MiB = 1 << 20


class Sim:
    """One rudosim serving `count` routers from 127.base.0.1, on the event loop `loop`."""

    def __init__(self, build, work, name, base, count, port, rate, loop, perf_dir, before=None):
        self.addresses = [addr(base, i) for i in range(count)]
        self.state = os.path.join(work, name + ".state.json")
        fleet = os.path.join(work, name + ".fleet.json")
        with open(fleet, "w") as f:
            json.dump({"defaults": {"password": PASSWORD, "faults": {"bytesPerSecond": rate}},
                       "routers": [{"address": self.addresses[0], "count": count, "model": "k70",
                                    "sides": {"A": {"version": OLD}}}]}, f)
        env = dict(os.environ)
        if loop == "qt":
            env["RUDOSIM_QT_EVENT_LOOP"] = "1"
        binary = before if loop == "before" else os.path.join(build, "src/sim/rudosim")
        cmd = [binary, "routers", "--fleet", fleet, "--port", str(port), "--quiet",
               "--stdin-eof", "--state", self.state]
        if perf_dir:
            cmd = ["perf", "record", "-q", "-g", "-o", os.path.join(perf_dir, f"{name}.data"), "--"] + cmd
        self.proc = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        if not self.proc.stdout.readline().startswith("READY"):
            sys.exit("rudosim did not start: " + self.proc.stderr.read())
        self.pid = self.proc.pid
        if perf_dir:  # the simulator is perf's child
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                self.pid = int(f.read().split()[0])

    def cpu(self):
        return proc_cpu(self.pid)

    def routers(self):
        with open(self.state) as f:
            return json.load(f)["routers"]

    def stop(self):
        """Ends the simulator: end of stdin, then SIGKILL if it is still busy a minute later."""
        self.proc.stdin.close()
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            print(f"  rudosim ({self.proc.args[0]}) still busy 60 s after its stdin ended: killed", file=sys.stderr)
            self.proc.kill()
            self.proc.wait(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--routers", default="1,1000,4000")
    ap.add_argument("--loops", default="sim,qt")
    ap.add_argument("--image-mib", type=int, default=4)
    ap.add_argument("--rate", type=int, default=500000, help="bytes per second per router")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--perf", help="folder for perf record data, one file per simulator")
    ap.add_argument("--before", help="another rudosim binary, run as the loop `before`")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="bench_sim_scale.")
    try:
        maker, port, settings = start_site(args, work, args.image_mib * MiB)
        print(f"image {args.image_mib} MiB, {args.rate} B/s per router, one rudosim per run; "
              f"{os.cpu_count()} CPUs; load before: {load()}")
        print("| loop | routers | wall s | rudosim CPU s | per 1,000 routers | rudosim cores | rudoctl CPU s "
              "| not on new version | load 1/5/15 |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---|")
        run = 0
        for n in [int(x) for x in args.routers.split(",")]:
            for loop in args.loops.split(","):
                name = f"{loop}-{n}"
                sim = Sim(args.build, work, name, 30 + run, n, port, args.rate, loop, args.perf, args.before)
                run += 1
                d = setup_dir(args, work, name, settings, sim.addresses)
                r = run_upgrade(args, settings, d, [sim])
                bad = check_upgraded([sim])
                sim.stop()
                print(f"| {loop} | {n} | {r['wall']:.1f} | {r['simcpu']:.2f} | {r['simcpu'] / n * 1000:.2f} | "
                      f"{r['simcpu'] / r['wall']:.2f} | {r['cpu']:.2f} | {bad} | {load()} |", flush=True)
        maker.stdin.close()
        maker.wait(10)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
