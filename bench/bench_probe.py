#!/usr/bin/python3
"""SNMP probe of a simulated fleet over loopback: bench_probe_snmp (our prober: one socket, one thread)
beside onesixtyone and net-snmp's snmpget run 100 at a time, against the same rudosim agents.

    /usr/bin/python3 bench/bench_probe.py --build build-rel [--counts 1000,10000] [--snmpget-max 1000]

Each line: wall seconds, user+system CPU of the client processes, their peak RSS (GNU time), answers,
and the simulator's CPU for the batch. Needs rudosim, bench_probe_snmp, onesixtyone, snmpget and
/usr/bin/time.
"""
import argparse
import concurrent.futures
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fleet_upgrade import free_port  # noqa: E402

MODELS = ["k5", "k7", "k7v2", "k9", "k9v2", "k70", "k70v2", "j4", "j6", "k3"]


def addr(i):
    n = (127 << 24) + (1 << 16) + 1 + i  # 127.1.0.1 and on
    return ".".join(str((n >> s) & 255) for s in (24, 16, 8, 0))


def proc_cpu(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def timed(cmd, **kw):
    """Runs cmd under GNU time; returns (wall, cpu, max_rss_kib, stdout)."""
    out = subprocess.run(["/usr/bin/time", "-f", "@@%e %U %S %M"] + cmd, capture_output=True, text=True, **kw)
    line = [l for l in out.stderr.splitlines() if l.startswith("@@")][-1][2:].split()
    return float(line[0]), float(line[1]) + float(line[2]), int(line[3]), out.stdout


def telnet(args, work, port):
    """rudoctl probe telnet --no-write over a folder of N records, one simulated router each."""
    n = args.telnet_count
    fleet = os.path.join(work, "telnet.json")
    with open(fleet, "w") as f:
        json.dump({"routers": [{"address": "127.2.0.1", "count": n, "model": "k70v2",
                                "telnet": {"password": ""}}]}, f)
    sim = subprocess.Popen([os.path.join(args.build, "src/sim/rudosim"), "routers", "--fleet", fleet, "--no-ftp",
                            "--telnet-port", str(port), "--quiet", "--stdin-eof"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    if not sim.stdout.readline().startswith("READY"):
        sys.exit("rudosim did not start: " + sim.stderr.read())
    folder = os.path.join(work, "DB", "fleet")
    os.makedirs(folder)
    for i in range(n):
        a = ".".join(str(((127 << 24) + (2 << 16) + 1 + i >> s) & 255) for s in (24, 16, 8, 0))
        with open(os.path.join(folder, f"r{i:05d}.ini"), "wb") as f:
            f.write(f"[connect]\r\nIP={a}\r\nID=root\r\n\r\n".encode())
    cfg = os.path.join(work, "rudodovu.ini")
    with open(cfg, "w") as f:
        f.write(f"[router]\ntelnet_port={port}\n")
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    # Output goes to files: a pipe read only at the end would stall the probe once it filled.
    out_file = tempfile.TemporaryFile(mode="w+")
    p = subprocess.Popen([os.path.join(args.build, "src/cli/rudoctl"), "--config", cfg, "probe", "telnet",
                          "--no-write", "--db", os.path.join(work, "DB"), folder],
                         stdout=out_file, stderr=subprocess.STDOUT, text=True)
    threads = rss = 0
    while p.poll() is None:
        try:
            with open(f"/proc/{p.pid}/status") as f:
                for line in f:
                    if line.startswith("Threads:"):
                        threads = max(threads, int(line.split()[1]))
                    elif line.startswith("VmHWM:"):
                        rss = max(rss, int(line.split()[1]))
        except OSError:
            pass
        time.sleep(0.02)
    p.wait()
    wall = time.monotonic() - start
    out_file.seek(0)
    out = out_file.read()
    out_file.close()
    if p.returncode != 0:
        sys.exit("rudoctl probe telnet failed: " + out.strip())
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    summary = out.strip().splitlines()[-1]
    print(f"\nTelnet: rudoctl probe telnet --no-write, {n} routers, 256 sessions at a time: {wall:.2f} s wall, "
          f"{cpu:.2f} s CPU, at most {threads} threads, peak RSS {rss / 1024:.1f} MiB\n  {summary}", flush=True)
    sim.stdin.close()
    sim.wait(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--counts", default="1000,10000")
    ap.add_argument("--snmpget-max", type=int, default=1000, help="largest count also run with snmpget")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--telnet-count", type=int, default=1000, help="routers of the Telnet run; 0: none")
    args = ap.parse_args()
    counts = [int(c) for c in args.counts.split(",")]
    total = max(counts)
    # SNMP is UDP; the Telnet run below, on routers of its own, takes a TCP port of its own.
    port = args.port or free_port(addr(0), udp=True)
    work = tempfile.mkdtemp(prefix="bench_probe.")
    try:
        per = (total + len(MODELS) - 1) // len(MODELS)
        routers = []
        for k, model in enumerate(MODELS):
            first = k * per
            n = min(per, total - first)
            if n <= 0:
                break
            version = ("02" if model.endswith("v2") else "01") + ".%02d(00)" % k
            routers.append({"address": addr(first), "count": n, "model": model,
                            "sides": {"A": {"version": version}}})
        fleet = os.path.join(work, "fleet.json")
        with open(fleet, "w") as f:
            json.dump({"routers": routers}, f)
        sim = subprocess.Popen([os.path.join(args.build, "src/sim/rudosim"), "routers", "--fleet", fleet, "--no-ftp",
                                "--snmp-port", str(port), "--quiet", "--stdin-eof"],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        ready = sim.stdout.readline()
        if not ready.startswith("READY"):
            sys.exit("rudosim did not start: " + sim.stderr.read())
        print(f"rudosim: {total} routers, SNMP on UDP port {port}, one socket")
        print("| client | routers | wall s | answered | client CPU s | max RSS MiB | threads | sockets | rudosim CPU s |")
        print("|---|---:|---:|---:|---:|---:|---:|---:|---:|")
        for count in counts:
            hosts = os.path.join(work, f"hosts{count}")
            with open(hosts, "w") as f:
                f.write("".join(addr(i) + "\n" for i in range(count)))

            c0 = proc_cpu(sim.pid)
            wall, cpu, rss, out = timed([os.path.join(args.build, "bench/bench_probe_snmp"), "--first", addr(0),
                                         "--count", str(count), "--port", str(port), "--parse"])
            r = json.loads(out.strip().splitlines()[-1])
            print(f"| bench_probe_snmp | {count} | {wall:.2f} | {r['answered']} | {cpu:.2f} | {rss / 1024:.1f} | "
                  f"{r['max_threads']} | {r['max_sockets']} | {proc_cpu(sim.pid) - c0:.2f} |", flush=True)

            if shutil.which("onesixtyone"):
                log = os.path.join(work, f"161_{count}.log")
                c0 = proc_cpu(sim.pid)
                wall, cpu, rss, _ = timed(["onesixtyone", "-i", hosts, "-p", str(port), "-w", "0", "-q", "-o", log,
                                           "public"])
                with open(log, errors="replace") as f:
                    answered = sum(1 for line in f if "[public]" in line)
                print(f"| onesixtyone -w 0 | {count} | {wall:.2f} | {answered} | {cpu:.2f} | {rss / 1024:.1f} | 1 | 1 | "
                      f"{proc_cpu(sim.pid) - c0:.2f} |", flush=True)

            if count <= args.snmpget_max:
                c0 = proc_cpu(sim.pid)
                before = resource.getrusage(resource.RUSAGE_CHILDREN)
                start = time.monotonic()

                def one(i):
                    p = subprocess.run(["snmpget", "-v1", "-c", "public", "-t", "5", "-r", "0", "-Oqv",
                                        f"{addr(i)}:{port}", "1.3.6.1.2.1.1.1.0"], capture_output=True, text=True)
                    return p.returncode == 0 and "KORVAnet" in p.stdout

                with concurrent.futures.ThreadPoolExecutor(100) as pool:
                    answered = sum(pool.map(one, range(count)))
                wall = time.monotonic() - start
                after = resource.getrusage(resource.RUSAGE_CHILDREN)
                cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
                print(f"| snmpget x100 | {count} | {wall:.2f} | {answered} | {cpu:.2f} | {after.ru_maxrss / 1024:.1f} "
                      f"(one) | 100 procs | 100 | {proc_cpu(sim.pid) - c0:.2f} |", flush=True)
        sim.stdin.close()
        sim.wait(10)
        if args.telnet_count > 0:
            telnet(args, work, args.port or free_port("127.2.0.1"))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
