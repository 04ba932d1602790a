#!/usr/bin/python3
"""Firmware upload benchmark: our FTP client against curl, writing one image to many simulated routers at once.

Starts rudosim with a fleet of simulated K70 routers on loopback, then for each router count writes a
firmware image of the given size to side A of that many routers at the same time with

  curl      one `curl -T IMAGE ftp://ADDRESS:PORT/SIDE-A.frm --ftp-port - --disable-eprt` process per router
  rudoctl   one `rudoctl router put-firmware ADDRESS A IMAGE` process per router (it also re-reads FIRMINFO
            after the write, as the operation requires: one more login and a few hundred bytes)
  pool      one bench_upload_pool process writing to all the routers on a bounded pool of threads,
            one FtpConnection per job

and measures for each batch: wall-clock time from the first start to the last exit, the aggregate rate
(bytes written to all routers / wall time, in MB/s = 10^6 bytes/s), the CPU time of all client processes
(user + system, from wait4), the largest peak resident set of one client process (GNU time's %M), and the
simulator's own CPU time. Every upload is checked afterwards in the simulator's state file (size,
CRC-32, complete, the version of the image's header), so a figure never counts a broken transfer.

Usage:
  /usr/bin/python3 bench/upload_bench.py [--build DIR] [--counts 1,10,50] [--sizes 32] [--memory-sizes 8]
      [--memory-counts 1,10] [--clients curl,rudoctl,pool] [--threads 8] [--repeat 3]

Needs rudoctl, rudosim and bench_upload_pool built in DIR (default: build), curl, and GNU time at /usr/bin/time.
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
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fleet_upgrade import free_port  # noqa: E402

CLIENTS = ("curl", "rudoctl", "pool")
PASSWORD = "pw"
BASE_ADDRESS = (127, 0, 70, 1)
BATCH_TIME_LIMIT = 900.0
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")
TIME = "/usr/bin/time"  # GNU time (Debian package "time")


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build", help="build folder holding src/cli/rudoctl, src/sim/rudosim, bench/")
    p.add_argument("--counts", default="1,10,50", help="router counts for the throughput table")
    p.add_argument("--sizes", default="32", help="image sizes in MiB for the throughput table")
    p.add_argument("--memory-sizes", default="8", help="further image sizes in MiB for the memory check")
    p.add_argument("--memory-counts", default="1,10", help="router counts for the memory check")
    p.add_argument("--clients", default=",".join(CLIENTS))
    p.add_argument("--threads", type=int, default=8, help="threads of the pool client")
    p.add_argument("--repeat", type=int, default=3, help="runs per batch; the median rate is reported")
    p.add_argument("--keep", action="store_true", help="keep the work folder")
    return p.parse_args()


def ints(text):
    return [int(x) for x in text.split(",") if x.strip()]


def address(i):
    a, b, c, d = BASE_ADDRESS
    n = (c << 8 | d) + i
    return "%d.%d.%d.%d" % (a, b, n >> 8, n & 0xFF)


class Simulator:
    def __init__(self, binary, work, routers, port):
        self.state_path = os.path.join(work, "state.json")
        fleet_path = os.path.join(work, "fleet.json")
        with open(fleet_path, "w") as f:
            json.dump({"defaults": {"password": PASSWORD, "model": "k70"},
                       "routers": [{"address": address(0), "count": routers}]}, f)
        self.proc = subprocess.Popen(
            [binary, "routers", "--fleet", fleet_path, "--port", str(port), "--quiet", "--stdin-eof",
             "--state", self.state_path],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        line = self.proc.stdout.readline().decode()
        if not line.startswith("READY "):
            self.stop()
            sys.exit("rudosim did not start: %s %s" % (line.strip(), self.proc.stderr.read().decode()))
        self.endpoints = line.split()[1:]

    def cpu_seconds(self):
        with open("/proc/%d/stat" % self.proc.pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS

    def state(self):
        with open(self.state_path) as f:
            return json.load(f)["routers"]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.stdin.close()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


def make_image(path, size, version, body):
    header = ("KORVA-FIRM k70 %s %d\n" % (version, size)).encode()
    data = header + body[: size - len(header)]
    with open(path, "wb") as f:
        f.write(data)
    return "%08x" % zlib.crc32(data)


def run_batch(commands, env, work):
    """Starts every command at once under GNU time; returns wall seconds, CPU seconds, max RSS in KiB,
    failures. GNU time forks the client from a small process of its own: a client started straight from
    this script would inherit this script's peak RSS in ru_maxrss (Linux keeps it across exec)."""
    start = time.monotonic()
    procs = []
    for i, c in enumerate(commands):
        out = os.path.join(work, "time-%d.txt" % i)
        # The client's messages go to a file (a pipe read only at the end could fill and stall it); it runs
        # in the work folder, where the history of its router writes is kept.
        err = open(os.path.join(work, "err-%d.txt" % i), "w+b")
        procs.append((subprocess.Popen([TIME, "-f", "%U %S %M", "-o", out] + c, env=env, cwd=work,
                                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err), out, err))
    running = {p.pid for p, _, _ in procs}
    end = start
    while running:
        if time.monotonic() - start > BATCH_TIME_LIMIT:
            for p, _, _ in procs:
                if p.poll() is None:
                    p.kill()
        for p, _, _ in procs:
            if p.pid in running and p.poll() is not None:
                running.discard(p.pid)
                end = time.monotonic()
        if running:
            time.sleep(0.002)
    cpu, rss, failures = 0.0, 0, []
    for p, out, err_file in procs:
        err_file.seek(0)
        err = err_file.read().decode(errors="replace").strip()
        err_file.close()
        if p.returncode != 0:
            failures.append("exit %d: %s" % (p.returncode, err))
            continue
        with open(out) as f:
            user, system, maxrss = f.read().split("\n")[-2].split()
        cpu += float(user) + float(system)
        rss = max(rss, int(maxrss))
    return end - start, cpu, rss, failures


def commands_for(client, args, hosts, port, image, settings):
    build = args.build
    if client == "curl":
        return [["curl", "-sS", "--max-time", "600", "-T", image, "ftp://%s:%d/SIDE-A.frm" % (h, port),
                 "--ftp-port", "-", "--disable-eprt", "-u", "root:" + PASSWORD] for h in hosts]
    if client == "rudoctl":
        return [[os.path.join(build, "src/cli/rudoctl"), "--config", settings, "router", "put-firmware", h, "A", image]
                for h in hosts]
    return [[os.path.join(build, "bench/bench_upload_pool"), "--image", image, "--threads", str(args.threads),
             "--port", str(port), "--password", PASSWORD] + hosts]


def check_uploads(sim, count, size, crc, version):
    bad = []
    for i, r in enumerate(sim.state()[:count]):
        side = r["firmware"]["A"]
        img = side.get("image", {})
        if (img.get("size") != size or img.get("crc32") != crc or not img.get("complete")
                or side.get("invalid") or side.get("version") != version):
            bad.append("%s: %s" % (address(i), json.dumps(side)))
    return bad


def main():
    args = parse_args()
    args.build = os.path.abspath(args.build)  # the clients run in the work folder
    clients = [c for c in args.clients.split(",") if c]
    for c in clients:
        if c not in CLIENTS:
            sys.exit("unknown client %s" % c)
    needed = {"rudosim": os.path.join(args.build, "src/sim/rudosim")}
    if "rudoctl" in clients:
        needed["rudoctl"] = os.path.join(args.build, "src/cli/rudoctl")
    if "pool" in clients:
        needed["bench_upload_pool"] = os.path.join(args.build, "bench/bench_upload_pool")
    for name, path in needed.items():
        if not os.access(path, os.X_OK):
            sys.exit("%s not found at %s: build it first (ninja -C %s %s)" % (name, path, args.build, name))
    if "curl" in clients and not shutil.which("curl"):
        sys.exit("curl not found")
    if not os.access(TIME, os.X_OK):
        sys.exit("GNU time not found at %s (apt-get install time)" % TIME)

    plan = [(size, n) for size in ints(args.sizes) for n in ints(args.counts)]
    plan += [(size, n) for size in ints(args.memory_sizes) for n in ints(args.memory_counts)
             if (size, n) not in plan]
    routers = max(n for _, n in plan)
    work = tempfile.mkdtemp(prefix="upload_bench.")
    # Free on the first router's address; the simulator binds the same port on every address.
    port = free_port(address(0))
    sim = Simulator(needed["rudosim"], work, routers, port)
    settings = os.path.join(work, "rudodovu.ini")
    with open(settings, "w") as f:
        f.write("[router]\nftp_port=%d\n" % port)
    env = dict(os.environ, RUDODOVU_PASSWORD=PASSWORD, RUDODOVU_CONFIG=settings)
    body = os.urandom(max(size for size, _ in plan) << 20)
    hosts_all = [e.rsplit(":", 1)[0] for e in sim.endpoints]

    results = {}  # (client, size, n) -> list of runs
    load_before = os.getloadavg()[0]
    run_id = 0
    try:
        for rep in range(args.repeat):
            for size, n in plan:
                # Rotate the order of the clients from one repetition to the next.
                order = clients[rep % len(clients):] + clients[: rep % len(clients)]
                for client in order:
                    run_id += 1
                    version = "B%04d" % run_id
                    image = os.path.join(work, "image-%d.frm" % (run_id % 2))
                    crc = make_image(image, size << 20, version, body)
                    sim_before = sim.cpu_seconds()
                    wall, cpu, rss, failures = run_batch(
                        commands_for(client, args, hosts_all[:n], port, image, settings), env, work)
                    sim_cpu = sim.cpu_seconds() - sim_before
                    bad = check_uploads(sim, n, size << 20, crc, version)
                    if failures or bad:
                        sys.exit("%s, %d routers, %d MiB: failed\n%s" % (client, n, size, "\n".join(failures + bad)))
                    results.setdefault((client, size, n), []).append(
                        {"wall": wall, "cpu": cpu, "rss": rss, "sim_cpu": sim_cpu})
                    print("  run %d: %-8s %2d routers %3d MiB  %6.2f s" % (run_id, client, n, size, wall),
                          file=sys.stderr, flush=True)
    finally:
        sim.stop()
        if not args.keep:
            shutil.rmtree(work, ignore_errors=True)

    print("load average before/after: %.2f / %.2f on %d CPUs" % (load_before, os.getloadavg()[0], os.cpu_count()))
    print("%d run(s) per line, median by rate; MB/s = 10^6 bytes/s over the wall clock of the batch;"
          " CPU = user+sys of all client processes; RSS = largest peak resident set of one client process"
          % args.repeat)
    print("| client | routers | image MiB | wall s | MB/s | vs curl | client CPU s | CPU s per GB | max RSS MiB | rudosim CPU s |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
    for size, n in plan:
        curl_rate = None
        for client in clients:
            runs = results[(client, size, n)]
            rates = [n * (size << 20) / 1e6 / r["wall"] for r in runs]
            median = statistics.median_low(rates)
            r = runs[rates.index(median)]
            if client == "curl":
                curl_rate = median
            ratio = "%.2f" % (median / curl_rate) if curl_rate else "-"
            gb = n * (size << 20) / 1e9
            print("| %s | %d | %d | %.2f | %.0f | %s | %.2f | %.2f | %.1f | %.2f |" % (
                client, n, size, r["wall"], median, ratio, r["cpu"], r["cpu"] / gb,
                max(x["rss"] for x in runs) / 1024, r["sim_cpu"]))


if __name__ == "__main__":
    main()
