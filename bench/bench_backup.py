#!/usr/bin/python3
"""Configuration backup of a simulated fleet: `rudoctl backup run` against its two halves done alone.

    /usr/bin/python3 bench/bench_backup.py --build build [--routers 1000] [--repeat 1] [--keep]

One rudosim process serves N k70 routers (127.0.93.1 on, one port, the simulator's default
configurations, side A's made a little different per router). An inventory of those N routers is
imported with `rudoctl inventory import` from a generated CSV. Then, each under GNU time -v:

  backup first   `rudoctl backup run --folder fleet --dir DIR` into a new repository (N routers changed)
  backup again   the same command, nothing changed (no commit)
  backup changed the same after side A of a tenth of the routers was rewritten (a STOR through curl)
  fetch only     bench_backup_fetch: the same records, the same four files per router read at once on
                 the FTP engine, nothing written (the network half of a backup)
  git add+commit the tree the first backup committed, checked out into a plain folder and committed
                 into a new repository with the git command line (`git add -A`, `git commit`): the
                 history half done by git itself

Every line: wall seconds, peak RSS (MiB) of the measured process (for git, the larger of its two),
user+system CPU, and what the run reported (routers, changed, failed). The backup lines are checked:
the run's exit status and its JSON summary, and `git fsck` of the repository at the end.
Needs GNU time (/usr/bin/time), git and curl.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from bench_fleet_upgrade import addr, free_port, load, time_v  # noqa: E402

PASSWORD = "pw"
PHRASE = "bench"


def timed(cmd):
    """Runs cmd under GNU time -v; returns (exit, stdout, figures), with the end of stderr shown on failure."""
    r = time_v(cmd)
    if r["exit"] != 0:
        print(f"  {' '.join(cmd[:4])}... exit {r['exit']}: {r['err'][-1500:]}", file=sys.stderr)
    return r["exit"], r["out"], r


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build")
    ap.add_argument("--routers", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=1, help="runs of the fetch-only and git lines")
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    rudoctl = os.path.join(build, "src/cli/rudoctl")
    fetch = os.path.join(build, "bench/bench_backup_fetch")
    for exe in (rudoctl, fetch, os.path.join(build, "src/sim/rudosim")):
        if not os.access(exe, os.X_OK):
            sys.exit(f"missing {exe}: build rudoctl, rudosim and bench_backup_fetch first")

    work = tempfile.mkdtemp(prefix="bench_backup_")
    sim = None
    try:
        n = args.routers
        addresses = [addr(0, (93 << 8) + i) for i in range(n)]  # 127.0.93.1 on
        # The port is free on 127.0.0.1; rudosim takes it on every router's own address.
        port = free_port()
        fleet = os.path.join(work, "fleet.json")
        state = os.path.join(work, "state.json")
        with open(fleet, "w") as f:
            json.dump({"defaults": {"password": PASSWORD},
                       "routers": [{"address": a, "model": "k70",
                                    "sides": {"A": {"config": f"hostname r{i:05d}\r\ninterface lan1\r\n"
                                                              f" ip address 10.{i >> 8 & 255}.{i & 255}.1\r\n"}}}
                                   for i, a in enumerate(addresses)]}, f)
        sim = subprocess.Popen([os.path.join(build, "src/sim/rudosim"), "routers", "--fleet", fleet, "--port", str(port),
                                "--quiet", "--stdin-eof", "--state", state],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if not sim.stdout.readline().startswith("READY"):
            sys.exit("rudosim did not start: " + sim.stderr.read())

        settings = os.path.join(work, "settings.ini")
        for k, v in (("router.ftp_port", str(port)), ("cipher.pass_phrase", PHRASE), ("timeouts.reply", "300"),
                     ("backup.author_name", "bench"), ("backup.author_email", "bench@example.invalid")):
            subprocess.run([rudoctl, "--config", settings, "config", "set", k, v], check=True,
                           stdout=subprocess.DEVNULL)
        stored = subprocess.run([rudoctl, "--config", settings, "cipher", "encipher", PASSWORD], capture_output=True,
                                text=True, check=True).stdout.strip()
        d = os.path.join(work, "inv")
        os.makedirs(d)
        csv = os.path.join(work, "fleet.csv")
        with open(csv, "wb") as f:
            for i, a in enumerate(addresses):
                f.write(f"fleet,r{i:05d},k70,{a},root,{stored},,,\r\n".encode())
        subprocess.run([rudoctl, "--config", settings, "inventory", "import", csv, "--dir", d], check=True,
                       stdout=subprocess.DEVNULL)
        repo = os.path.join(d, "backup")

        print(f"{n} routers, load {load()}")
        print("| run | routers | wall s | max RSS MiB | CPU s | changed | failed | commit |")
        print("|---|---:|---:|---:|---:|---:|---:|---|")

        def backup(label):
            code, out, r = timed([rudoctl, "--config", settings, "--json", "backup", "run", "--folder", "fleet",
                                  "--dir", d])
            try:
                doc = json.loads(out)
            except ValueError:
                doc = {}
            print(f"| {label} | {len(doc.get('routers', []))} | {r['wall']:.2f} | {r['rss']:.1f} | {r['cpu']:.2f} | "
                  f"{doc.get('changed')} | {doc.get('failed')} | {doc.get('commit', '')[:12] or '-'} |", flush=True)
            return code

        bad = backup("backup first")
        bad |= backup("backup again")
        # A tenth of the routers get a new side A, so the next run commits a partial change.
        changed = addresses[::10]
        new_cfg = os.path.join(work, "new.cfg")
        with open(new_cfg, "wb") as f:
            f.write(b"hostname changed\r\nntp server 10.0.0.9\r\n")
        for a in changed:
            subprocess.run(["curl", "-s", "-T", new_cfg, f"ftp://root:{PASSWORD}@{a}:{port}/SIDE-A.cfg",
                            "--ftp-port", "-", "--disable-eprt"], check=True)
        bad |= backup(f"backup changed ({len(changed)})")

        for _ in range(args.repeat):
            code, out, r = timed([fetch, "--dir", d, "--folder", "fleet", "--port", str(port), "--phrase", PHRASE])
            doc = json.loads(out) if out.strip() else {}
            print(f"| fetch only | {doc.get('routers')} | {r['wall']:.2f} | {r['rss']:.1f} | {r['cpu']:.2f} | – | "
                  f"{doc.get('failed')} | – |", flush=True)
            bad |= code

        # The first commit's tree as plain files, committed anew by git.
        tree = os.path.join(work, "tree")
        first = subprocess.run(["git", "-C", repo, "rev-list", "--max-parents=0", "HEAD"], capture_output=True,
                               text=True, check=True).stdout.split()[0]
        os.makedirs(tree)
        archive = subprocess.run(["git", "-C", repo, "archive", first], capture_output=True, check=True).stdout
        subprocess.run(["tar", "-x", "-C", tree], input=archive, check=True)
        for rep in range(args.repeat):
            shutil.rmtree(os.path.join(tree, ".git"), ignore_errors=True)
            subprocess.run(["git", "-C", tree, "init", "-q"], check=True)
            env = ["-c", "user.name=bench", "-c", "user.email=bench@example.invalid"]
            c1, _, add = timed(["git", "-C", tree] + env + ["add", "-A"])
            c2, _, commit = timed(["git", "-C", tree] + env + ["commit", "-q", "-m", "backup"])
            print(f"| git add+commit | {n} | {add['wall'] + commit['wall']:.2f} | {max(add['rss'], commit['rss']):.1f} | "
                  f"{add['cpu'] + commit['cpu']:.2f} | {n} | – | – |", flush=True)
            bad |= c1 | c2

        fsck = subprocess.run(["git", "-C", repo, "fsck", "--no-progress"], capture_output=True, text=True)
        commits = subprocess.run(["git", "-C", repo, "rev-list", "--count", "HEAD"], capture_output=True,
                                 text=True).stdout.strip()
        print(f"repository: {commits} commits, git fsck {'ok' if fsck.returncode == 0 else 'FAILED: ' + fsck.stderr}; "
              f"load {load()}")
        if bad or fsck.returncode != 0 or commits != "2":
            sys.exit("a run failed (see above)")
    finally:
        if sim:
            sim.stdin.close()
            sim.wait(30)
        if args.keep:
            print("kept", work)
        else:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
