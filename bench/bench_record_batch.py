#!/usr/bin/python3
"""The SNMP probe of a folder of N records against rudosim, three ways on the same agents in one run:
the prober alone (bench_probe_snmp: one SnmpProber, no records), `rudoctl probe snmp --no-write` over
the records (choosing the routers, reading their records, the probe) and `rudoctl probe snmp` writing
each router's model and version to its record.

    /usr/bin/python3 bench/bench_record_batch.py --build build-rel [--counts 10000,50000] [--repeat 3]

Prints, per count, the median wall seconds of --repeat runs of each (interleaved), their CPU and peak
RSS (GNU time), and the ratios: --no-write against the prober, writing against --no-write. The CSV
import's figure comes from bench_inventory (its import line: the import beside a loop writing as many
files and syncing once). Needs rudosim, rudoctl, bench_probe_snmp and /usr/bin/time.
"""
import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fleet_upgrade import free_port, load  # noqa: E402


def addr(i):
    n = (127 << 24) + (1 << 16) + 1 + i
    return ".".join(str((n >> s) & 255) for s in (24, 16, 8, 0))


def timed(cmd):
    """Runs cmd under GNU time; returns (wall, cpu, max_rss_kib, exit status, stdout, stderr)."""
    out = subprocess.run(["/usr/bin/time", "-f", "@@%e %U %S %M"] + cmd, capture_output=True, text=True)
    lines = out.stderr.splitlines()
    line = [l for l in lines if l.startswith("@@")][-1][2:].split()
    err = "\n".join(l for l in lines if not l.startswith("@@"))
    return float(line[0]), float(line[1]) + float(line[2]), int(line[3]), out.returncode, out.stdout, err


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--counts", default="10000")
    ap.add_argument("--count", type=int, default=0, help="one count (same as --counts N)")
    ap.add_argument("--repeat", type=int, default=3)
    args = ap.parse_args()
    counts = [args.count] if args.count else [int(c) for c in args.counts.split(",")]
    total = max(counts)
    port = free_port(addr(0), udp=True)
    work = tempfile.mkdtemp(prefix="bench_batch.")
    print(f"{os.cpu_count()} CPUs, load average {load()} before", flush=True)
    try:
        fleet = os.path.join(work, "fleet.json")
        with open(fleet, "w") as f:
            json.dump({"routers": [{"address": addr(0), "count": total, "model": "k70",
                                    "sides": {"A": {"version": "02.01(00)"}}}]}, f)
        sim = subprocess.Popen([os.path.join(args.build, "src/sim/rudosim"), "routers", "--fleet", fleet,
                                "--no-ftp", "--snmp-port", str(port), "--quiet", "--stdin-eof"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if not sim.stdout.readline().startswith("READY"):
            sys.exit("rudosim did not start: " + sim.stderr.read())
        cfg = os.path.join(work, "rudodovu.ini")
        with open(cfg, "w") as f:
            f.write(f"[router]\nsnmp_port={port}\n")
        rudoctl = os.path.join(args.build, "src/cli/rudoctl")
        prober = os.path.join(args.build, "bench/bench_probe_snmp")
        print("| records | prober alone s | --no-write s | writing s | no-write / prober | writing / no-write "
              "| RSS MiB prober / no-write / writing | CPU s prober / no-write / writing |")
        print("|---:|---:|---:|---:|---:|---:|---|---|", flush=True)
        for n in counts:
            db = os.path.join(work, f"DB{n}", "DB")
            folder = os.path.join(db, "fleet")
            os.makedirs(folder)
            for i in range(n):
                with open(os.path.join(folder, f"r{i:05d}.ini"), "wb") as f:
                    f.write(f"[connect]\r\nIP={addr(i)}\r\nID=root\r\n\r\n[Information]\r\nSNMP=public\r\n\r\n"
                            .encode())
            runs = {"prober": [], "--no-write": [], "writing": []}
            for _ in range(args.repeat):
                for mode in runs:
                    if mode == "prober":
                        cmd = [prober, "--first", addr(0), "--count", str(n), "--port", str(port), "--parse"]
                    else:
                        cmd = ([rudoctl, "--config", cfg, "probe", "snmp", "--db", db]
                               + ([mode] if mode.startswith("--") else []) + [folder])
                    wall, cpu, rss, status, out, err = timed(cmd)
                    last = (out.strip().splitlines() or [""])[-1]
                    if status != 0:
                        sys.exit(f"{' '.join(cmd)} failed ({status}): {last}\n{err[-2000:]}")
                    if mode != "prober" and not last.startswith(f"{n} router(s): {n} answered"):
                        sys.exit(f"{' '.join(cmd)}: not every router answered: {last}")
                    runs[mode].append((wall, cpu, rss))
            written = sum(1 for name in os.listdir(folder)
                          if "MODEL=" in open(os.path.join(folder, name), encoding="latin-1").read())
            if written != n:
                sys.exit(f"{written} of {n} records hold a model after the writing runs")
            med = {k: statistics.median(w for w, _, _ in v) for k, v in runs.items()}
            rss = {k: max(r for _, _, r in v) / 1024 for k, v in runs.items()}
            cpu = {k: statistics.median(c for _, c, _ in v) for k, v in runs.items()}
            print(f"| {n} | {med['prober']:.2f} | {med['--no-write']:.2f} | {med['writing']:.2f} | "
                  f"{med['--no-write'] / med['prober']:.2f} | {med['writing'] / med['--no-write']:.2f} | "
                  f"{rss['prober']:.1f} / {rss['--no-write']:.1f} / {rss['writing']:.1f} | "
                  f"{cpu['prober']:.2f} / {cpu['--no-write']:.2f} / {cpu['writing']:.2f} |", flush=True)
            print("  runs (wall s):", {k: [round(w, 2) for w, _, _ in v] for k, v in runs.items()}, flush=True)
            shutil.rmtree(os.path.dirname(db), ignore_errors=True)
        print(f"load average {load()} after")
        sim.stdin.close()
        sim.wait(10)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
