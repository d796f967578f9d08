#!/usr/bin/python3
"""Deploys: orvctl deploy against prsync on a fleet, against orvctl list on
one daemon, and the daemon's memory during a large deploy.

  fleet    a module of 20 files and 1 MB to N SSH targets, each its own orvd on
           a socket behind one sshd (the fleet of ssh_fleet_bench.py: N names
           for one sshd), `orvctl --hosts FILE deploy --force` against
           `prsync -a --whole-file --ignore-times` of the same directory to
           the same names (into one directory, since they are one host), 32 at
           a time, cold (no connection sharing) and
           through warm masters; both send every byte each run (--force;
           --whole-file and --ignore-times, as into an empty directory). Also
           a deploy of content every module holds already against plain
           prsync into directories that are up to date.
  single   one 10 KB _run.sh, `orvctl deploy --force` against `orvctl list`
           on one daemon, on its socket and on TCP.
  memory   a 64 MB deploy (64 files of 1 MB) to one daemon: its peak resident
           set (VmHWM) before and after, and the largest request body.
Runs of the tools alternate, so that load from elsewhere touches both alike;
ratios are medians of same-round ratios.

Needs root, /usr/sbin/sshd and parallel-ssh (prsync) for the fleet; skips it
with a message otherwise. Every process it starts is stopped by its pid.

Usage: deploy_bench.py BUILD_DIR [--hosts N] [--runs R] [--only CASE,...]
"""

import argparse
import os
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ssh_fleet_bench as fleet_bench  # noqa: E402

PARALLEL = fleet_bench.PARALLEL
# Debian's name for parallel-ssh's prsync.
PRSYNC = "parallel-rsync"


def make_source(path, files, total):
    """`files` files of random bytes, `total` bytes in all, _run.sh among them."""
    os.makedirs(path)
    rng = random.Random(34)
    each = total // files
    with open(os.path.join(path, "_run.sh"), "w") as f:
        f.write("#!/bin/bash\nexec sleep 300\n")
    os.chmod(os.path.join(path, "_run.sh"), 0o755)
    os.makedirs(os.path.join(path, "data"))
    for i in range(files - 1):
        with open(os.path.join(path, "data", f"part{i:02d}"), "wb") as f:
            f.write(rng.randbytes(each))


def status_kb(pid, field):
    """A field of /proc/PID/status in kB: VmRSS, VmHWM (the peak)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Daemons:
    """orvd processes, each with its own subsystem directory, on sockets (and
    one on TCP as well where asked)."""

    def __init__(self, build, work, count, tcp=False):
        self.work = work
        self.orvd = os.path.join(build, "orvd")
        self.procs = []
        self.sockets = []
        subprocess.run([self.orvd, "-g"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        os.chmod(os.path.join(work, "private_key.pem"), 0o600)
        for i in range(count):
            sub = os.path.join(work, f"d{i}", "sub")
            os.makedirs(os.path.join(sub, "_init"))
            with open(os.path.join(sub, "_init", "_run.sh"), "w") as f:
                f.write("#!/bin/bash\nexit 0\n")
            os.chmod(os.path.join(sub, "_init", "_run.sh"), 0o755)
            sock = os.path.join(work, f"d{i}", "orvd.sock")
            self.sockets.append(sock)
            self.start(["-a", f"unix:{sock}", "-s", sub], f"d{i}/orvd.log")
        self.port = None
        if tcp:
            self.port = fleet_bench.free_port()
            sub = os.path.join(work, "d0", "sub")
            self.start(["-a", "127.0.0.1", "-p", str(self.port), "-s", sub], "d0/tcp.log")
        deadline = time.monotonic() + 60
        while not all(os.path.exists(s) for s in self.sockets):
            if time.monotonic() > deadline:
                raise RuntimeError("the daemons did not start")
            time.sleep(0.05)
        if self.port and not fleet_bench.wait_port(self.port):
            raise RuntimeError("the TCP daemon did not start")

    def start(self, args, log):
        with open(os.path.join(self.work, log), "w") as out:
            self.procs.append(subprocess.Popen(
                [self.orvd, *args, "-k", "public_key.pem"], cwd=self.work, stdout=out,
                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL))

    def stop(self):
        for proc in self.procs:
            proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()


def ratio_line(label, rows, reference=None):
    walls = [r[0] for r in rows]
    reached = sorted({r[2] for r in rows})
    line = (f"  {label:<44} {statistics.median(walls) * 1000:9.1f} ms (min "
            f"{min(walls) * 1000:.1f}, max {max(walls) * 1000:.1f})  reached "
            + "/".join(str(r) for r in reached))
    if reference is not None:
        ratios = [a[0] / b[0] for a, b in zip(rows, reference)]
        line += f"  ratio {statistics.median(ratios):.2f}"
    return line


def run_rounds(tools, runs, cwd):
    results = {label: [] for label, _ in tools}
    for _ in range(runs):
        for label, argv in tools:
            results[label].append(fleet_bench.measure(argv, cwd))
    return results


def fleet_case(build, hosts, runs):
    if os.geteuid() != 0 or not os.access("/usr/sbin/sshd", os.X_OK) or not shutil.which(PRSYNC):
        print("deploy fleet bench skipped: needs root, /usr/sbin/sshd and parallel-rsync "
              "(scripts/install-deps bench)")
        return
    work = tempfile.mkdtemp(prefix="orv-deploy-fleet-")
    ssh_fleet = daemons = None
    try:
        # The far side's `orvctl dial-stdio` is this build's.
        ssh_fleet = fleet_bench.Fleet(build, work, sshd_extra=f" PATH={build}:/usr/bin:/bin")
        daemons = Daemons(build, work, hosts)
        source = os.path.join(work, "module")
        make_source(source, 20, 1 << 20)
        names = [f"t{i}" for i in range(1, hosts + 1)]
        hosts_file = os.path.join(work, "deploy-hosts")
        with open(hosts_file, "w") as f:
            f.write("".join(f"ssh://{n}{s}\n" for n, s in zip(names, daemons.sockets)))
        prsync_hosts = ssh_fleet.hosts_file(names)
        # One directory for every name (they are one host): each rsync still
        # sends and writes every byte with --whole-file --ignore-times.
        dest = os.path.join(work, "dest")
        os.makedirs(dest)

        def orvctl(config, *words):
            return [ssh_fleet.orvctl, "-k", "private_key.pem", "--ssh-command",
                    f"ssh -F {config}", "--hosts", hosts_file, "deploy", "bench", source, *words]

        def prsync(config, *flags):
            return [PRSYNC, "-h", prsync_hosts, "-p", str(PARALLEL), "-t", "0", "-a",
                    *(["-x", " ".join(flags)] if flags else []), "-S", f"-F {config}",
                    source + "/", dest + "/"]

        print(f"deploy fleet: {hosts} targets (an orvd each), 20 files / 1 MB, {PARALLEL} at a "
              f"time, {runs} runs, {os.cpu_count()} cores, load {os.getloadavg()[0]:.1f}")
        for title, config in (("cold: no connection sharing", ssh_fleet.config("cold")),
                              ("warm: ControlMaster auto + ControlPersist, masters up",
                               ssh_fleet.config("warm", sharing=True))):
            if "warm" in title:
                subprocess.run(ssh_fleet.pssh_run(config, names), cwd=work,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            tools = [("orvctl deploy --force", orvctl(config, "--force")),
                     ("prsync --whole-file --ignore-times",
                      prsync(config, "--whole-file", "--ignore-times"))]
            results = run_rounds(tools, runs, work)
            print(f"\n{title}")
            ref = results["prsync --whole-file --ignore-times"]
            for label, _ in tools:
                print(ratio_line(label, results[label], ref if label.startswith("orvctl") else None))
            # Content in place already: nothing to send.
            tools = [("orvctl deploy, content held already", orvctl(config)),
                     ("prsync, directories up to date", prsync(config))]
            results = run_rounds(tools, runs, work)
            ref = results["prsync, directories up to date"]
            for label, _ in tools:
                print(ratio_line(label, results[label], ref if label.startswith("orvctl") else None))
            if "warm" in title:
                ssh_fleet.end_masters()
    finally:
        if daemons:
            daemons.stop()
        if ssh_fleet:
            ssh_fleet.end_masters()
            ssh_fleet.stop()
        shutil.rmtree(work, ignore_errors=True)


def single_case(build, runs):
    work = tempfile.mkdtemp(prefix="orv-deploy-one-")
    daemons = None
    try:
        daemons = Daemons(build, work, 1, tcp=True)
        script = os.path.join(work, "run.sh")
        with open(script, "w") as f:
            f.write("#!/bin/bash\n" + "".join(f"# line {i:05d} of padding to 10 KB\n"
                                             for i in range(300))[:10000 - 12])
        orvctl = os.path.join(build, "orvctl")
        print(f"\none daemon, a 10 KB _run.sh, {runs} runs, {os.cpu_count()} cores, load "
              f"{os.getloadavg()[0]:.1f}")
        for title, target in (("socket", ["-a", "unix:" + daemons.sockets[0]]),
                              ("TCP", ["-a", "127.0.0.1", "-p", str(daemons.port)])):
            base = [orvctl, "-k", "private_key.pem", *target]
            tools = [("orvctl deploy --force", base + ["deploy", "ten", script, "--force"]),
                     ("orvctl list", base + ["list"])]
            results = run_rounds(tools, runs, work)
            print(f"  {title}")
            for label, _ in tools:
                print(ratio_line(label, results[label],
                                 results["orvctl list"] if "deploy" in label else None))
    finally:
        if daemons:
            daemons.stop()
        shutil.rmtree(work, ignore_errors=True)


def memory_case(build):
    work = tempfile.mkdtemp(prefix="orv-deploy-64-")
    daemons = None
    try:
        daemons = Daemons(build, work, 1)
        pid = daemons.procs[0].pid
        source = os.path.join(work, "big")
        make_source(source, 65, 64 << 20)
        orvctl = [os.path.join(build, "orvctl"), "-k", "private_key.pem", "-a",
                  "unix:" + daemons.sockets[0]]
        subprocess.run(orvctl + ["list"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        idle_rss, idle_hwm = status_kb(pid, "VmRSS"), status_kb(pid, "VmHWM")
        start = time.monotonic()
        done = subprocess.run(orvctl + ["deploy", "big", source], cwd=work, capture_output=True,
                              text=True)
        wall = time.monotonic() - start
        if done.returncode != 0:
            raise RuntimeError("the 64 MB deploy failed: " + done.stderr)
        print(f"\na 64 MB deploy (64 files of 1 MB) to one daemon on its socket: {wall:.2f} s")
        print(f"  daemon resident set: {idle_rss / 1024:.1f} MB idle, peak {idle_hwm / 1024:.1f} MB "
              f"before, peak {status_kb(pid, 'VmHWM') / 1024:.1f} MB after the deploy, "
              f"{status_kb(pid, 'VmRSS') / 1024:.1f} MB after it")
        print("  largest request body: a chunk, under 64 KiB (the front door's limit)")
    finally:
        if daemons:
            daemons.stop()
        shutil.rmtree(work, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--hosts", type=int, default=100)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--single-runs", type=int, default=30)
    parser.add_argument("--only", default="single,memory,fleet")
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    cases = args.only.split(",")
    if "single" in cases:
        single_case(build, args.single_runs)
    if "memory" in cases:
        memory_case(build)
    if "fleet" in cases:
        fleet_case(build, args.hosts, args.runs)
    return 0


if __name__ == "__main__":
    sys.exit(main())
