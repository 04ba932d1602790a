#!/usr/bin/python3
"""Ctrl-C during `rudoctl upgrade` of a capped fleet: how long the abort takes to end the run.

    /usr/bin/python3 bench/bench_upgrade_abort.py --build build [--routers 1000] [--after 5] [--repeat 3]

`rudosim maker --generate` with a 4 MiB image, N k70 routers on one rudosim capped at 0.5 MB/s each
(8.4 s per router, so every write is still running when the signal comes), an inventory of those
routers imported with `rudoctl inventory import`, then `rudoctl upgrade --dir DIR --folder fleet` in
text mode with stdout to a file and stderr to a pipe that nobody reads (as a careless caller would
leave it). After --after seconds SIGINT goes to rudoctl, and a second one a second later: the first
only stops further writes and lets those under way finish, the second breaks them off (--signals 1
sends the first alone, and the run then lasts until the writes end). The figure is the time from the
last signal to rudoctl's exit. Every run checks the exit status (130), that the summary came (its closing line and a
table row for every router), and that every record is whole (each reads back with its address, and no
temporary file is left in the folder). The time limit for the abort is 120 s.
"""
import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fleet_upgrade import MiB, Sim, load, rudoctl_cmd, setup_dir, start_site  # noqa: E402


def records_whole(folder, addresses):
    """(whole, stray): records that read back with their address, files that are not records."""
    whole, stray = 0, []
    for name in os.listdir(folder):
        if name == ".rudodovu.lock":
            continue
        if not name.endswith(".ini"):
            stray.append(name)
            continue
        with open(os.path.join(folder, name), "rb") as f:
            text = f.read().decode("ascii", "replace")
        i = int(name[1:6])
        if f"IP={addresses[i]}\r\n" in text and text.endswith("\r\n"):
            whole += 1
    return whole, stray


def one_run(args, settings, d, sim):
    outf = tempfile.TemporaryFile("w+")
    unread_r, unread_w = os.pipe()
    p = subprocess.Popen(rudoctl_cmd(args, settings, "upgrade", "--dir", d, "--folder", "fleet"), stdout=outf,
                         stderr=unread_w, text=True)
    os.close(unread_w)
    time.sleep(args.after)
    running = p.poll() is None
    for n in range(args.signals):
        if n:
            time.sleep(1.0)  # a signal sent while the last one waits to be handled would be lost
        sent = time.monotonic()
        p.send_signal(signal.SIGINT)
    try:
        p.wait(120)
        ended = time.monotonic() - sent
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        ended = None
    os.close(unread_r)
    outf.seek(0)
    out = outf.read()
    summary = next((line for line in out.splitlines() if line.startswith("ファームアップ終了：")), "")
    # The summary table has one row per router, led by its record's name.
    rows = {line.split()[0] for line in out.splitlines() if line[:1] == "r" and line.split()}
    named = sum(1 for i in range(len(sim.addresses)) if f"r{i:05d}" in rows)
    upgraded = sum(1 for r in sim.routers()
                   if r["firmware"][r.get("bootFirmware", "A")].get("version") == "03.00(01)")
    whole, stray = records_whole(os.path.join(d, "DB", "fleet"), sim.addresses)
    return {"running": running, "ended": ended, "exit": p.returncode, "summary": bool(summary),
            "named": named, "upgraded": upgraded, "whole": whole, "stray": stray}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--routers", type=int, default=1000)
    ap.add_argument("--image-mib", type=int, default=4)
    ap.add_argument("--rate", type=int, default=500000)
    ap.add_argument("--after", type=float, default=5.0)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--signals", type=int, choices=(1, 2), default=2)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--keep", action="store_true")
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="bench_abort.")
    try:
        maker, port, settings = start_site(args, work, args.image_mib * MiB)
        print(f"{args.routers} routers, image {args.image_mib} MiB, {args.rate} B/s per router, SIGINT after "
              f"{args.after} s; load before: {load()}")
        print("| run | running at SIGINT | SIGINT to exit s | exit | summary | routers named | upgraded "
              "| records whole | stray files | load 1/5/15 |")
        print("|---|---|---:|---:|---|---:|---:|---:|---:|---|")
        times = []
        for k in range(args.repeat):
            # A fresh fleet and inventory per run: the routers start on the old version again.
            sim = Sim(args.build, work, f"fleet{k}", 30 + k, args.routers, port, args.rate)
            d = setup_dir(args, work, f"fleet{k}", settings, sim.addresses)
            r = one_run(args, settings, d, sim)
            sim.stop()
            ended = f"{r['ended']:.2f}" if r["ended"] is not None else "no end in 120 s"
            print(f"| {k + 1} | {'yes' if r['running'] else 'no'} | {ended} | {r['exit']} | "
                  f"{'yes' if r['summary'] else 'no'} | {r['named']} | {r['upgraded']} | {r['whole']} | "
                  f"{len(r['stray'])} | {load()} |", flush=True)
            if r["ended"] is not None:
                times.append(r["ended"])
        if times:
            print(f"median SIGINT to exit: {statistics.median(times):.2f} s")
        maker.stdin.close()
        maker.wait(10)
    finally:
        if args.keep:
            print("work folder:", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
