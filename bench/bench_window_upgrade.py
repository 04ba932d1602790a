#!/usr/bin/python3
"""The window's bulk upgrade of a simulated fleet, started and (optionally) aborted, as an operator does.

    /usr/bin/python3 bench/bench_window_upgrade.py --build build [--routers 1000] [--sims 4] [--abort-after 4]

Sets up what bench_fleet_upgrade.py's capped mode does (rudosim maker with a 4 MiB image, N k70 routers
capped at 0.5 MB/s, an inventory imported from a generated CSV), then runs bench_window_upgrade: the
router list loads the folder, every row is ticked, "ファームアップ" starts the run and, with
--abort-after S, "ファームアップ中止" ends it S seconds later. Prints the program's figures (time to the
first running transfer, wall time, abort to end, the UI thread's longest stall, the rows' final
statuses), its peak RSS and its most threads.
"""
import argparse
import json
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import bench_fleet_upgrade as fleet  # noqa: E402


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", default="build")
    ap.add_argument("--routers", type=int, default=1000)
    ap.add_argument("--sims", type=int, default=4)
    ap.add_argument("--rate", type=int, default=500000)
    ap.add_argument("--image-mib", type=int, default=4)
    ap.add_argument("--abort-after", type=float, default=0)
    ap.add_argument("--port", type=int, default=0)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory(prefix="bench-window-") as work:
        maker, port, settings = fleet.start_site(args, work, args.image_mib * fleet.MiB)
        per = args.routers // args.sims
        sims = [fleet.Sim(args.build, work, f"win_{j}", 60 + j, per, port, args.rate) for j in range(args.sims)]
        d = fleet.setup_dir(args, work, "win", settings, [a for s in sims for a in s.addresses])
        cmd = [os.path.join(args.build, "bench/bench_window_upgrade"), d, os.path.join(d, "DB", "fleet")]
        if args.abort_after:
            cmd.append(str(args.abort_after))
        env = dict(os.environ, RUDODOVU_CONFIG=settings, QT_QPA_PLATFORM="offscreen")
        print(f"{per * args.sims} routers on {args.sims} rudosim, {args.image_mib} MiB at {args.rate} B/s; "
              f"abort after {args.abort_after or '-'} s; load before: {fleet.load()}", flush=True)
        t = fleet.time_v(cmd, env=env, count_threads=True)
        if t["exit"] != 0:
            print(t["err"][-3000:], file=sys.stderr)
            sys.exit(1)
        r = json.loads(t["out"].strip().splitlines()[-1])
        r["maxRssMiB"] = round(t["rss"], 1)
        r["maxThreads"] = t["threads"]
        r["routersNotOnNewVersion"] = fleet.check_upgraded(sims)
        r["loadAfter"] = fleet.load()
        print(json.dumps(r, ensure_ascii=False, indent=1))
        for s in sims:
            s.stop()
        maker.stdin.close()
        maker.wait(10)


if __name__ == "__main__":
    main()
