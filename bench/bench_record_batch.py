#!/usr/bin/python3
"""Record writes of the SNMP probe: rudoctl probe snmp over a folder of N records against rudosim,
writing each router's model and version to its record, beside the same probe with --no-write.

    /usr/bin/python3 bench/bench_record_batch.py --build build-rel [--count 10000] [--repeat 3]

Prints wall seconds of both runs (the median of --repeat) and their ratio. The CSV import's figure
comes from bench_inventory (its import line: the import beside a loop writing as many files and
syncing once). Needs rudosim and rudoctl.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fleet_upgrade import free_port  # noqa: E402


def addr(i):
    n = (127 << 24) + (1 << 16) + 1 + i
    return ".".join(str((n >> s) & 255) for s in (24, 16, 8, 0))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--count", type=int, default=10000)
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    n = args.count
    port = free_port(addr(0), udp=True)
    work = tempfile.mkdtemp(prefix="bench_batch.")
    try:
        fleet = os.path.join(work, "fleet.json")
        with open(fleet, "w") as f:
            json.dump({"routers": [{"address": addr(0), "count": n, "model": "k70",
                                    "sides": {"A": {"version": "02.01(00)"}}}]}, f)
        sim = subprocess.Popen([os.path.join(args.build, "src/sim/rudosim"), "routers", "--fleet", fleet,
                                "--no-ftp", "--snmp-port", str(port), "--quiet", "--stdin-eof"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if not sim.stdout.readline().startswith("READY"):
            sys.exit("rudosim did not start: " + sim.stderr.read())
        folder = os.path.join(work, "DB", "fleet")
        os.makedirs(folder)
        for i in range(n):
            with open(os.path.join(folder, f"r{i:05d}.ini"), "wb") as f:
                f.write(f"[connect]\r\nIP={addr(i)}\r\nID=root\r\n\r\n[Information]\r\nSNMP=public\r\n\r\n".encode())
        cfg = os.path.join(work, "rudodovu.ini")
        with open(cfg, "w") as f:
            f.write(f"[router]\nsnmp_port={port}\n")
        rudoctl = os.path.join(args.build, "src/cli/rudoctl")
        walls = {"--no-write": [], "writing": []}
        for _ in range(args.repeat):
            for mode in walls:
                cmd = ([rudoctl, "--config", cfg, "probe", "snmp", "--db", os.path.join(work, "DB")]
                       + ([mode] if mode.startswith("--") else []) + [folder])
                start = time.monotonic()
                out = subprocess.run(cmd, capture_output=True, text=True)
                walls[mode].append(time.monotonic() - start)
                last = (out.stdout.strip().splitlines() or [""])[-1]
                if out.returncode != 0:
                    sys.exit(f"{' '.join(cmd)} failed ({out.returncode}): {last}\n{out.stderr[-2000:]}")
        written = sum(1 for name in os.listdir(folder)
                      if "MODEL=" in open(os.path.join(folder, name), encoding="latin-1").read())
        a, b = statistics.median(walls["--no-write"]), statistics.median(walls["writing"])
        print(f"load average before/after: see uptime; {n} records, {written} with a model written")
        print(f"| rudoctl probe snmp | {n} | --no-write {a:.2f} s | writing {b:.2f} s | ratio {b / a:.2f} |")
        print("  runs:", {k: [round(x, 2) for x in v] for k, v in walls.items()})
        sim.stdin.close()
        sim.wait(10)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
