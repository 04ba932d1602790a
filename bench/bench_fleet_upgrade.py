#!/usr/bin/python3
"""`rudoctl upgrade` of a whole simulated fleet, end to end, as an operator runs it.

    /usr/bin/python3 bench/bench_fleet_upgrade.py --build build capped [--routers 1000] [--sims 1,4]
    /usr/bin/python3 bench/bench_fleet_upgrade.py --build build uncapped [--routers 200] [--repeat 2]

capped: `rudosim maker --generate` with a 4 MiB image, N k70 routers capped at 0.5 MB/s each (fleet
file `bytesPerSecond`), an inventory of those N routers imported with `rudoctl inventory import` from a
generated CSV, then `rudoctl upgrade --folder fleet --dir DIR` with default settings. The reference is
the same command over a folder of one router (its own rudosim, its own DIR, so it downloads too). The
fleet is served by 1 or more rudosim processes (--sims), each on its own loopback range, to separate
the client's cost from the single-threaded simulator's.

uncapped: N uncapped routers, a 16 MiB image. In the same rudosim run: `rudoctl upgrade` (downloading
the image), then N `curl -T IMAGE` started at once (the receiver's ceiling), then `rudoctl upgrade
--overwrite` (image cached), repeated.

Every line: wall, rudoctl's peak RSS and CPU (GNU time -v), its most threads (/proc/PID/status every
50 ms), the simulators' CPU during the run, and a check of every router's state file entry (boot side
holds the newest version; for curl, the image is complete with the right size). Needs GNU time and curl.
"""
import argparse
import json
import os
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import time

NEWEST = "03.00(01)"
OLD = "02.01(00)"
PASSWORD = "pw"
MiB = 1 << 20


def addr(base, i):
    n = (127 << 24) + (base << 16) + 1 + i
    return ".".join(str((n >> s) & 255) for s in (24, 16, 8, 0))


def proc_cpu(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except OSError:
        return 0.0


def free_port(address="127.0.0.1", udp=False):
    """A port nothing holds on `address` (TCP, or UDP) just now, as the kernel picks it for port 0. The
    simulator then binds it on every router's own address, which nothing else on loopback uses."""
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM if udp else socket.SOCK_STREAM) as s:
        s.bind((address, 0))
        return s.getsockname()[1]


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Sim:
    """rudosim routers: count routers from 127.base.0.1, all on one port, optionally capped."""

    def __init__(self, build, work, name, base, count, port, rate):
        self.addresses = [addr(base, i) for i in range(count)]
        self.state = os.path.join(work, name + ".state.json")
        fleet = os.path.join(work, name + ".fleet.json")
        faults = {"bytesPerSecond": rate} if rate else {}
        with open(fleet, "w") as f:
            json.dump({"defaults": {"password": PASSWORD, "faults": faults},
                       "routers": [{"address": self.addresses[0], "count": count, "model": "k70",
                                    "sides": {"A": {"version": OLD}}}]}, f)
        self.proc = subprocess.Popen([os.path.join(build, "src/sim/rudosim"), "routers", "--fleet", fleet, "--port",
                                      str(port), "--quiet", "--stdin-eof", "--state", self.state],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if not self.proc.stdout.readline().startswith("READY"):
            sys.exit("rudosim did not start: " + self.proc.stderr.read())

    def cpu(self):
        return proc_cpu(self.proc.pid)

    def routers(self):
        with open(self.state) as f:
            return json.load(f)["routers"]

    def stop(self):
        self.proc.stdin.close()
        self.proc.wait(30)


def check_upgraded(sims):
    bad = 0
    for sim in sims:
        for r in sim.routers():
            side = r.get("bootFirmware", "A")
            fw = r["firmware"][side]
            if fw.get("version") != NEWEST or fw.get("invalid") or not fw.get("image", {}).get("complete"):
                bad += 1
    return bad


def check_images(sims, size):
    bad = 0
    for sim in sims:
        for r in sim.routers():
            img = r["firmware"]["A"].get("image", {})
            if not img.get("complete") or img.get("size") != size or r["firmware"]["A"].get("invalid"):
                bad += 1
    return bad


def rudoctl_cmd(args, settings, *rest):
    return [os.path.join(args.build, "src/cli/rudoctl"), "--config", settings] + list(rest)


def setup_dir(args, work, name, settings, addresses):
    """DIR/DB/fleet with one record per address, imported from a generated CSV."""
    d = os.path.join(work, name)
    os.makedirs(d)
    pw = subprocess.run(rudoctl_cmd(args, settings, "cipher", "encipher", PASSWORD), capture_output=True,
                        text=True, check=True).stdout.strip()
    csv = os.path.join(work, name + ".csv")
    with open(csv, "wb") as f:
        for i, a in enumerate(addresses):
            f.write(f"fleet,r{i:05d},k70,{a},root,{pw},{OLD},,\r\n".encode())
    subprocess.run(rudoctl_cmd(args, settings, "inventory", "import", csv, "--dir", d), check=True,
                   stdout=subprocess.DEVNULL)
    return d


def wait_counting_threads(p):
    """Waits for `p` (GNU time running the measured program) and returns the program's most threads,
    read from /proc every 50 ms."""
    child = None
    threads = 0
    while p.poll() is None:
        try:
            if child is None:
                with open(f"/proc/{p.pid}/task/{p.pid}/children") as f:
                    kids = f.read().split()
                child = int(kids[0]) if kids else None
            if child is not None:
                with open(f"/proc/{child}/status") as f:
                    for line in f:
                        if line.startswith("Threads:"):
                            threads = max(threads, int(line.split()[1]))
        except (OSError, ValueError):
            pass
        time.sleep(0.05)
    return threads


def time_v(cmd, env=None, cwd=None, count_threads=False):
    """Runs cmd under GNU time -v and waits for it. Returns a dict: exit, out (the program's stdout), err
    (its stderr, then time's report), wall seconds, rss (peak resident set, MiB), cpu (user + system
    seconds) and threads (the program's most, read every 50 ms, with count_threads; else None).

    GNU time forks the program from a small process of its own: a program started straight from Python
    would inherit Python's peak RSS (Linux keeps it across exec)."""
    # Files, not pipes: a pipe nobody reads while the program runs (or its threads are sampled) would
    # stop the program once full.
    with tempfile.TemporaryFile("w+", encoding="utf-8", errors="replace") as outf, \
            tempfile.TemporaryFile("w+", encoding="utf-8", errors="replace") as errf:
        start = time.monotonic()
        p = subprocess.Popen(["/usr/bin/time", "-v"] + list(cmd), stdout=outf, stderr=errf, env=env, cwd=cwd)
        threads = wait_counting_threads(p) if count_threads else None
        p.wait()
        wall = time.monotonic() - start
        outf.seek(0)
        errf.seek(0)
        out, err = outf.read(), errf.read()
    # Only time's own report, which follows whatever the program wrote to stderr.
    report = err[max(err.rfind("Command being timed:"), 0):]
    tv = {}
    for line in report.splitlines():
        k, _, v = line.strip().rpartition(": ")
        tv[k] = v
    return {"exit": p.returncode, "out": out, "err": err, "wall": wall,
            "rss": int(tv.get("Maximum resident set size (kbytes)", 0)) / 1024,
            "cpu": float(tv.get("User time (seconds)", 0)) + float(tv.get("System time (seconds)", 0)),
            "threads": threads}


def run_upgrade(args, settings, d, sims, overwrite=False):
    """rudoctl upgrade under GNU time -v; returns a dict of figures."""
    cmd = rudoctl_cmd(args, settings, "--json", "upgrade", "--dir", d, "--folder", "fleet")
    if overwrite:
        cmd.append("--overwrite")
    sim0 = sum(s.cpu() for s in sims)
    r = time_v(cmd, count_threads=True)
    simcpu = sum(s.cpu() for s in sims) - sim0
    try:
        summary = json.loads(r["out"])
        upgraded = summary.get("upgraded")
    except ValueError:
        upgraded = None
    if r["exit"] != 0:
        print(f"  rudoctl exit {r['exit']}: {r['err'][-2000:]}", file=sys.stderr)
    return {"wall": r["wall"], "rss": r["rss"], "cpu": r["cpu"], "threads": r["threads"], "simcpu": simcpu,
            "upgraded": upgraded, "exit": r["exit"]}


def settings_for(args, work, name, maker_port, router_port):
    s = os.path.join(work, name + ".ini")
    for k, v in (("maker.host", "127.0.0.1"), ("maker.port", str(maker_port)), ("router.ftp_port", str(router_port)),
                 ("cipher.pass_phrase", "bench")):
        subprocess.run(rudoctl_cmd(args, s, "config", "set", k, v), check=True, stdout=subprocess.DEVNULL)
    return s


def start_maker(args, size):
    m = subprocess.Popen([os.path.join(args.build, "src/sim/rudosim"), "maker", "--generate", "--image-size", str(size),
                          "--port", "0", "--quiet", "--stdin-eof"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True)
    line = m.stdout.readline()
    if not line.startswith("READY"):
        sys.exit("rudosim maker did not start: " + m.stderr.read())
    return m, int(line.split()[1].rsplit(":", 1)[1])


def start_site(args, work, size):
    """The maker's site with a generated image of `size` bytes, the routers' FTP port (--port or a free
    one) and a settings file naming both; returns (maker process, router port, settings path)."""
    maker, maker_port = start_maker(args, size)
    port = args.port or free_port()
    return maker, port, settings_for(args, work, "settings", maker_port, port)


def line(label, n, r, bad, ref=None):
    ratio = f"{r['wall'] / ref:.2f}" if ref else "–"
    print(f"| {label} | {n} | {r['wall']:.1f} | {ratio} | {r['rss']:.1f} | {r['threads']} | {r['cpu']:.2f} | "
          f"{r['simcpu']:.1f} | {r['upgraded']} | {bad} | {load()} |", flush=True)


def capped(args, work):
    size = args.image_mib * MiB
    maker, port, settings = start_site(args, work, size)
    print(f"image {args.image_mib} MiB, {args.rate} B/s per router, lower bound per router "
          f"{size / args.rate:.1f} s; load before: {load()}")
    print("| run | routers | wall s | x one router | max RSS MiB | max threads | rudoctl CPU s | rudosim CPU s "
          "| upgraded | not on new version | load 1/5/15 |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    refs = []
    for k in range(args.ref_repeat):
        sim = Sim(args.build, work, f"one{k}", 9, 1, port, args.rate)
        d = setup_dir(args, work, f"one{k}", settings, sim.addresses)
        r = run_upgrade(args, settings, d, [sim])
        bad = check_upgraded([sim])
        sim.stop()
        line("one router", 1, r, bad)
        refs.append(r["wall"])
    ref = sorted(refs)[len(refs) // 2]
    for nsims in [int(x) for x in args.sims.split(",")]:
        per = args.routers // nsims
        sims = [Sim(args.build, work, f"fleet{nsims}_{j}", 10 + 10 * nsims + j, per, port, args.rate)
                for j in range(nsims)]
        d = setup_dir(args, work, f"fleet{nsims}", settings, [a for s in sims for a in s.addresses])
        r = run_upgrade(args, settings, d, sims)
        bad = check_upgraded(sims)
        for s in sims:
            s.stop()
        line(f"fleet, {nsims} rudosim", per * nsims, r, bad, ref)
    maker.stdin.close()
    maker.wait(10)


def uncapped(args, work):
    size = args.image_mib * MiB
    maker, port, settings = start_site(args, work, size)
    sim = Sim(args.build, work, "fleet", 20, args.routers, port, 0)
    d = setup_dir(args, work, "fleet", settings, sim.addresses)
    total = size * args.routers
    image = os.path.join(d, "tmp", "k70", NEWEST, f"k70_{NEWEST}.frm")
    print(f"{args.routers} routers, image {args.image_mib} MiB, uncapped, one rudosim; load before: {load()}")
    print("| client | wall s | MB/s | vs curl | CPU s | CPU s per GB | max RSS MiB | max threads | rudosim CPU s "
          "| bad | load 1/5/15 |")
    print("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---|")
    ceiling = None
    for k in range(args.repeat):
        r = run_upgrade(args, settings, d, [sim], overwrite=k > 0)
        bad = check_upgraded([sim])
        rate = total / r["wall"] / 1e6
        vs = f"{rate / ceiling:.2f}" if ceiling else "–"
        label = "rudoctl upgrade" + (" --overwrite" if k else " (with download)")
        print(f"| {label} | {r['wall']:.2f} | {rate:.0f} | {vs} | {r['cpu']:.2f} | {r['cpu'] / total * 1e9:.2f} | "
              f"{r['rss']:.1f} | {r['threads']} | {r['simcpu']:.2f} | {bad} | {load()} |", flush=True)

        sim0 = sim.cpu()
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        start = time.monotonic()
        procs = [subprocess.Popen(["curl", "-sS", "--max-time", "600", "-T", image, f"ftp://{a}:{port}/SIDE-A.frm",
                                   "--ftp-port", "-", "--disable-eprt", "-u", "root:" + PASSWORD])
                 for a in sim.addresses]
        failed = sum(p.wait() != 0 for p in procs)
        wall = time.monotonic() - start
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        cpu = after.ru_utime - before.ru_utime + after.ru_stime - before.ru_stime
        bad = check_images([sim], size) + failed
        rate = total / wall / 1e6
        ceiling = rate if ceiling is None else max(ceiling, rate)
        print(f"| curl -T x{args.routers} | {wall:.2f} | {rate:.0f} | 1.00 | {cpu:.2f} | {cpu / total * 1e9:.2f} | "
              f"– | {args.routers} procs | {sim.cpu() - sim0:.2f} | {bad} | {load()} |", flush=True)
    r = run_upgrade(args, settings, d, [sim], overwrite=True)
    bad = check_upgraded([sim])
    rate = total / r["wall"] / 1e6
    print(f"| rudoctl upgrade --overwrite | {r['wall']:.2f} | {rate:.0f} | {rate / ceiling:.2f} | {r['cpu']:.2f} | "
          f"{r['cpu'] / total * 1e9:.2f} | {r['rss']:.1f} | {r['threads']} | {r['simcpu']:.2f} | {bad} | {load()} |",
          flush=True)
    sim.stop()
    maker.stdin.close()
    maker.wait(10)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=("capped", "uncapped"))
    ap.add_argument("--build", default="build")
    ap.add_argument("--routers", type=int)
    ap.add_argument("--image-mib", type=int)
    ap.add_argument("--rate", type=int, default=500000, help="capped: bytes per second per router")
    ap.add_argument("--sims", default="1,4", help="capped: rudosim processes serving the fleet, one run each")
    ap.add_argument("--ref-repeat", type=int, default=1, help="capped: one-router runs (median used)")
    ap.add_argument("--repeat", type=int, default=2, help="uncapped: rudoctl/curl pairs")
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    if args.routers is None:
        args.routers = 1000 if args.mode == "capped" else 200
    if args.image_mib is None:
        args.image_mib = 4 if args.mode == "capped" else 16
    work = tempfile.mkdtemp(prefix="bench_fleet.")
    try:
        (capped if args.mode == "capped" else uncapped)(args, work)
    finally:
        if args.keep:
            print("work folder:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
