#!/usr/bin/python3
"""Upload progress against a slow router: how far the reported progress runs ahead of what the router took.

Starts rudosim with one simulated K70 router that takes data at a fixed rate (the simulator's
"bytesPerSecond" fault), writes an image to side A with bench_upload_progress (RouterOps::putFirmware,
one FtpConnection on the shared FTP engine), and reports from the progress notices: the share shown after 1.5 s, when 100 % was
first shown, when the write ended, and the largest lead of the progress over the router's rate
(reported bytes minus rate x time, in seconds of transfer).

Usage:
  /usr/bin/python3 bench/progress_bench.py [--build DIR] [--sizes 2,8] [--rates 200000] [--repeat 3]
"""

import argparse
import json
import os
import socket
import statistics
import subprocess
import sys
import tempfile

ADDRESS = "127.0.72.1"
PASSWORD = "pw"


def parse_args():
    p = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    p.add_argument("--build", default="build")
    p.add_argument("--sizes", default="2", help="image sizes in MiB")
    p.add_argument("--rates", default="200000", help="router rates in bytes/s")
    p.add_argument("--repeat", type=int, default=3)
    return p.parse_args()


def free_port():
    with socket.socket() as s:
        s.bind((ADDRESS, 0))
        return s.getsockname()[1]


def run_once(build, work, size, rate):
    fleet = os.path.join(work, "fleet.json")
    with open(fleet, "w") as f:
        json.dump({"defaults": {"password": PASSWORD, "model": "k70"},
                   "routers": [{"address": ADDRESS, "faults": {"bytesPerSecond": rate}}]}, f)
    port = free_port()
    sim = subprocess.Popen([os.path.join(build, "src/sim/rudosim"), "routers", "--fleet", fleet, "--port",
                            str(port), "--quiet", "--stdin-eof"],
                           stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        line = sim.stdout.readline().decode()
        if not line.startswith("READY "):
            sys.exit("rudosim did not start: " + line + sim.stderr.read().decode())
        image = os.path.join(work, "image.frm")
        header = ("KORVA-FIRM k70 03.00(01) %d\n" % size).encode()
        with open(image, "wb") as f:
            f.write(header + os.urandom(size - len(header)))
        out = subprocess.run([os.path.join(build, "bench/bench_upload_progress"), "--image", image, "--port",
                              str(port), "--password", PASSWORD, ADDRESS],
                             capture_output=True, timeout=600)
        result = json.loads(out.stdout.decode())
        if result["error"]:
            sys.exit("the write failed: " + result["error"])
        return result
    finally:
        sim.stdin.close()
        sim.wait(timeout=10)


def figures(result, rate):
    size, ms, notices = result["size"], result["ms"], result["progress"]
    shown_at = lambda t: max([b for (m, b) in notices if m <= t] or [0])
    full = next((m for (m, b) in notices if b >= size), ms)
    lead = max([(b - rate * m / 1000.0) / rate for (m, b) in notices] or [0])
    return {"at1500": 100.0 * shown_at(1500) / size, "full": full / 1000.0, "end": ms / 1000.0, "lead": lead}


def main():
    args = parse_args()
    print("| image MiB | router B/s | shown after 1.5 s | 100 % shown at s | write ended at s | largest lead s |")
    print("|---:|---:|---:|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as work:
        for size_mib in [int(x) for x in args.sizes.split(",")]:
            for rate in [int(x) for x in args.rates.split(",")]:
                runs = [figures(run_once(args.build, work, size_mib << 20, rate), rate) for _ in range(args.repeat)]
                med = {k: statistics.median(r[k] for r in runs) for k in runs[0]}
                print("| %d | %d | %.0f %% | %.2f | %.2f | %.2f |" % (size_mib, rate, med["at1500"], med["full"],
                                                                      med["end"], med["lead"]))


if __name__ == "__main__":
    main()
