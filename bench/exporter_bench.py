#!/usr/bin/python3
"""orvctl exporter's scrape against orvctl list over the same daemons.

TCP: 100 orvd processes on 100 loopback ports. SSH: one orvd behind the
bench's sshd, under 100 names (t1..t100) that an ssh config sends there, as
the SSH fleet bench does. For each, one exporter with every daemon as a
target; figures: `orvctl list` over the daemons (a fresh process each run),
the exporter's first scrape (sessions made) and its later scrapes (sessions
kept), and, between scrapes, the exporter's resident set (its own, and with
the ssh processes it keeps) and its threads. Runs alternate, so that load
from elsewhere touches both alike. Targets: a scrape of the TCP daemons
within 1.5x of orvctl list; between scrapes, no thread per target.

The SSH half needs root (sshd's privilege separation) and /usr/sbin/sshd, and
is skipped with a message otherwise. Every process it starts is stopped by
its pid.

Usage: exporter_bench.py BUILD_DIR [--daemons N] [--runs R]
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ssh_fleet_bench import Fleet, free_port, rss_of_tree, wait_port  # noqa: E402

TOKEN = "bench-token-0123456789"


def pss_of_tree(root):
    """Proportional set size of `root` and its descendants, in bytes: shared
    pages (ssh's libraries) counted once, split among the processes."""
    children = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        children.setdefault(int(stat[stat.rindex(")") + 2:].split()[1]), []).append(int(name))
    total, count, todo = 0, 0, [root]
    while todo:
        pid = todo.pop()
        try:
            with open(f"/proc/{pid}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1]) * 1024
            count += 1
        except OSError:
            pass
        todo.extend(children.get(pid, []))
    return total, count


def status_of(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    return 0


class Exporter:
    def __init__(self, orvctl, cwd, target_args, log):
        token = os.path.join(cwd, "exporter.token")
        with open(token, "w") as f:
            f.write(TOKEN + "\n")
        os.chmod(token, 0o600)
        self.log = open(log, "w")
        self.proc = subprocess.Popen(
            [orvctl, "-k", "private_key.pem", *target_args, "exporter", "--listen",
             "127.0.0.1:0", "--token-file", token],
            cwd=cwd, stdout=subprocess.PIPE, stderr=self.log, stdin=subprocess.DEVNULL)
        self.url = self.proc.stdout.readline().decode().strip()
        if not self.url.startswith("http://"):
            raise RuntimeError("the exporter did not start; see " + log)

    def scrape(self):
        request = urllib.request.Request(self.url, headers={
            "Authorization": "Bearer " + TOKEN, "X-Prometheus-Scrape-Timeout-Seconds": "60"})
        start = time.monotonic()
        with urllib.request.urlopen(request, timeout=120) as answer:
            body = answer.read().decode()
        took = time.monotonic() - start
        up = sum(1 for line in body.splitlines() if line.startswith("orvd_up{") and
                 line.endswith("} 1"))
        return took, up

    def idle_figures(self):
        """Threads and resident set once the scrape's own threads have ended."""
        threads = status_of(self.proc.pid, "Threads")
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            time.sleep(0.2)
            now = status_of(self.proc.pid, "Threads")
            if now == threads:
                break
            threads = now
        return (threads, status_of(self.proc.pid, "VmRSS") * 1024, rss_of_tree(self.proc.pid),
                pss_of_tree(self.proc.pid))

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(30)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.log.close()


def timed(argv, cwd):
    start = time.monotonic()
    run = subprocess.run(argv, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                         stdin=subprocess.DEVNULL)
    if run.returncode != 0:
        raise RuntimeError("orvctl list failed: " + run.stderr.decode(errors="replace")[-400:])
    return time.monotonic() - start


def compare(name, orvctl, cwd, target_args, runs, count, log):
    list_argv = [orvctl, "-k", "private_key.pem", *target_args, "list"]
    exporter = Exporter(orvctl, cwd, target_args, log)
    idle_before = exporter.idle_figures()
    first, up = exporter.scrape()
    if up != count:
        raise RuntimeError(f"{name}: the first scrape found {up} of {count} daemons up")
    lists, scrapes = [], []
    for _ in range(runs):
        lists.append(timed(list_argv, cwd))
        took, up = exporter.scrape()
        if up != count:
            raise RuntimeError(f"{name}: a scrape found {up} of {count} daemons up")
        scrapes.append(took)
    threads, rss, tree, (pss, processes) = exporter.idle_figures()
    exporter.stop()
    ratios = [s / l for s, l in zip(scrapes, lists)]
    return {
        "name": name, "list": statistics.median(lists), "first": first,
        "scrape": statistics.median(scrapes), "ratio": statistics.median(ratios),
        "spread": (min(scrapes), max(scrapes)), "threads": threads,
        "threads_before": idle_before[0], "rss": rss, "tree": tree, "pss": pss,
        "processes": processes, "count": count,
    }


def tcp_case(build, work, daemons, runs):
    orvd = os.path.join(build, "orvd")
    subprocess.run([orvd, "-g"], cwd=work, check=True, stdout=subprocess.DEVNULL)
    os.chmod(os.path.join(work, "private_key.pem"), 0o600)
    os.makedirs(os.path.join(work, "sub", "_init"))
    with open(os.path.join(work, "sub", "_init", "_run.sh"), "w") as f:
        f.write("#!/bin/bash\nexit 0\n")
    os.chmod(os.path.join(work, "sub", "_init", "_run.sh"), 0o755)
    procs, args = [], []
    try:
        for _ in range(daemons):
            port = free_port()
            procs.append(subprocess.Popen(
                [orvd, "-a", "127.0.0.1", "-p", str(port), "-s", "sub", "-k", "public_key.pem"],
                cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                stdin=subprocess.DEVNULL))
            args += ["-H", f"127.0.0.1:{port}"]
        for i in range(daemons):
            if not wait_port(int(args[2 * i + 1].split(":")[1])):
                raise RuntimeError("an orvd did not start")
        return compare(f"{daemons} TCP daemons", os.path.join(build, "orvctl"), work, args, runs,
                       daemons, os.path.join(work, "exporter-tcp.log"))
    finally:
        for p in procs:
            p.terminate()
        for p in procs:
            p.wait()


def ssh_case(build, work, daemons, runs):
    if os.geteuid() != 0 or not os.path.exists("/usr/sbin/sshd"):
        print("exporter_bench: the SSH case needs root and /usr/sbin/sshd; skipped")
        return None
    fleet = Fleet(build, work)
    try:
        config = fleet.config("exporter")
        args = ["-p", str(fleet.port), "--ssh-command", f"ssh -F {config}"]
        for i in range(1, daemons + 1):
            args += ["--ssh", f"t{i}"]
        return compare(f"{daemons} SSH targets", fleet.orvctl, work, args, runs, daemons,
                       os.path.join(work, "exporter-ssh.log"))
    finally:
        fleet.stop()


def report(rows):
    print("| case | orvctl list | first scrape | later scrape (min-max) | scrape / list | "
          "target | threads between scrapes (before the first) | RSS between scrapes | "
          "with its ssh: processes, RSS summed, PSS |")
    print("|---|---|---|---|---|---|---|---|---|")
    for r in rows:
        tcp = "TCP" in r["name"]
        target = "<= 1.5x" if tcp else "(none)"
        met = " met" if tcp and r["ratio"] <= 1.5 else (" MISSED" if tcp else "")
        print(f"| {r['name']} | {r['list'] * 1000:.0f} ms | {r['first'] * 1000:.0f} ms | "
              f"{r['scrape'] * 1000:.1f} ms ({r['spread'][0] * 1000:.1f}-"
              f"{r['spread'][1] * 1000:.1f}) | {r['ratio']:.2f}x | {target}{met} | "
              f"{r['threads']} ({r['threads_before']}) for {r['count']} targets | "
              f"{r['rss'] / 1048576:.1f} MiB | {r['processes']}, {r['tree'] / 1048576:.0f} MiB, "
              f"{r['pss'] / 1048576:.0f} MiB |")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--daemons", type=int, default=100)
    parser.add_argument("--runs", type=int, default=7)
    args = parser.parse_args()
    build = os.path.abspath(args.build)
    rows = []
    with tempfile.TemporaryDirectory(prefix="orv-exporter-bench-") as work:
        os.makedirs(os.path.join(work, "tcp"))
        rows.append(tcp_case(build, os.path.join(work, "tcp"), args.daemons, args.runs))
        os.makedirs(os.path.join(work, "ssh"))
        ssh = ssh_case(build, os.path.join(work, "ssh"), args.daemons, args.runs)
        if ssh:
            rows.append(ssh)
    report(rows)


if __name__ == "__main__":
    main()
