#!/usr/bin/python3
"""What keeping scripts running costs, against supervisord on the same script.

In one run, on 127.0.0.1, in a temporary directory, every process started here
stopped by its pid:

1. Restart latency: a script that writes the time (bash's $EPOCHREALTIME) as
   its first and its last line and exits 1 at once. In orvd a chain with a
   delay of 0 (`always`, no start limit), and one with a delay of 100 ms; in
   supervisord `autorestart=true` and `startsecs=0`. The latency is the time
   from one child's last line to its successor's first. Against it, a fresh
   start of the same script through the start route in the same run: from
   just before the request is sent to the script's first line.
2. 1,000 chains of `exit 1` under `always` with a 1 s delay (and maximum),
   no start limit: the daemon's CPU and resident set over a minute, and
   supervisord's with 1,000 programs restarting the same script.
3. 1,000 chains waiting (a delay of an hour): the daemon's CPU while they
   wait, and its threads against the idle daemon's.
4. The stop: SIGTERM to exit with 1,000 chains whose children run (`exec
   sleep`), against 1,000 scripts started without a policy.

Usage: restart_bench.py BUILD_DIR [--quick] [--results FILE]
                        [--only latency|storm|waiting|stop]
With --results, the table replaces the block between the restart markers of
FILE (bench/RESULTS.md).
"""

import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

# The output bench's helpers, without leaving compiled files in the tree.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from output_bench import (Run, conditions, cpu_seconds, cpu_share, record, rss_mb, script, stop,  # noqa: E402
                          threads, wait_for)

BEGIN, END = "<!-- restart-bench:begin -->", "<!-- restart-bench:end -->"
CRASH = "crash"
FRESH = "fresh"
FAIL = "fail"
SLEEPER = "sleeper"
STAMPED = """echo "s $EPOCHREALTIME" >> STAMPS
echo "e $EPOCHREALTIME" >> STAMPS
exit 1
"""


def stamps(path):
    """The (kind, seconds) lines the stamped script wrote."""
    if not os.path.exists(path):
        return []
    with open(path) as f:
        return [(kind, float(value)) for kind, value in (line.split() for line in f if line.strip())]


def gaps(path):
    """Seconds from each child's last line to its successor's first."""
    lines = stamps(path)
    return [lines[i + 1][1] - lines[i][1] for i in range(len(lines) - 1)
            if lines[i][0] == "e" and lines[i + 1][0] == "s"]


class Restarts(Run):
    def __init__(self, build, work, quick):
        # Only what Run's helpers use; the scripts are this bench's own.
        self.build, self.work, self.quick = build, work, quick
        self.orvd = os.path.join(build, "orvd")
        self.orvctl = os.path.join(build, "orvctl")
        self.tool = os.path.join(build, "bench", "orv_bench")
        self.rows = []
        subprocess.run([self.orvd, "-g"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        os.chmod(os.path.join(work, "private_key.pem"), 0o600)
        self.key = os.path.join(work, "private_key.pem")
        script(work, "_init", "exit 0\n")
        self.stamps = {}
        for name in (CRASH, FRESH):
            self.stamps[name] = os.path.join(work, name + ".stamps")
            script(work, name, STAMPED.replace("STAMPS", self.stamps[name]))
        script(work, FAIL, "exit 1\n")
        script(work, SLEEPER, "exec sleep 3600\n")

    def chains(self, port, module, count, restart):
        subprocess.run([self.tool, "chain-fill", str(port), self.key, module, str(count),
                        json.dumps(restart)], check=True, cwd=self.work, stdout=subprocess.DEVNULL)

    def daemon_pid(self, port):
        return int(json.loads(self.ctl(port, "--json", "status"))["pid"])

    # 1. From a death to the successor's first line.
    def latency(self):
        cycles = 100 if self.quick else 500
        orvd, port = self.orvd_server()
        try:
            raw = self.tool_output("stamped-starts", port, FRESH, 50 if self.quick else 200)
            sent = [float(t) for t in raw.split()]
            firsts = [value for kind, value in stamps(self.stamps[FRESH]) if kind == "s"]
            fresh = [first - at for at, first in zip(sent, firsts)]
            self.ctl(port, "prune")
            results = {}
            for delay in (0, 100):
                if os.path.exists(self.stamps[CRASH]):
                    os.unlink(self.stamps[CRASH])
                self.chains(port, CRASH, 1, {"on": "always", "delay_ms": delay,
                                             "max_delay_ms": delay, "start_limit": "none"})
                wanted = cycles if delay == 0 else cycles // 5
                wait_for(lambda: len(gaps(self.stamps[CRASH])) >= wanted, 120, "restarts")
                chain = json.loads(self.ctl(port, "--json", "status"))["chains"][-1]["id"]
                self.ctl(port, "kill", "--chain", str(chain))
                results[delay] = gaps(self.stamps[CRASH])[:wanted]
                self.ctl(port, "prune")
        finally:
            stop(orvd)
        sup_gaps = self.supervisord_latency(15 if self.quick else 40)
        fresh_ms = [f * 1000 for f in fresh]
        reference = statistics.median(fresh_ms)
        self.add("fresh start through the start route: request to the script's first line",
                 fresh_ms, "ms", None, None, "(reference)", None)
        for delay, values in results.items():
            ms = [v * 1000 for v in values]
            ratio = (statistics.median(ms) - delay) / reference
            self.add(f"restart with a delay of {delay} ms: death to the successor's first line "
                     "(ref: fresh start)", ms, "ms", reference, ratio,
                     f"<= 1.2x + {delay} ms", ratio <= 1.2)
        self.add_percentiles("restart, delay 0: p10 / p90", results[0])
        sup_ms = [g * 1000 for g in sup_gaps]
        self.add("supervisord autorestart=true startsecs=0: death to the successor's first line",
                 sup_ms, "ms", None, None, "(peer)", None, fmt="{:.4g}")
        self.add_percentiles("supervisord: p10 / p90", sup_gaps)

    def tool_output(self, command, port, module, count):
        return subprocess.run([self.tool, command, str(port), self.key, module, str(count)],
                              check=True, cwd=self.work, capture_output=True, text=True).stdout

    def add_percentiles(self, figure, values):
        cuts = statistics.quantiles([v * 1000 for v in values], n=10)
        row = f"| {figure} | {cuts[0]:.4g} / {cuts[-1]:.4g} ms | - | - | (information) | - |"
        print(row, flush=True)
        self.rows.append(row)

    def supervisord_latency(self, seconds):
        path = os.path.join(self.work, "sup.stamps")
        crash = os.path.join(self.work, "sup_crash.sh")
        with open(crash, "w") as f:
            f.write("#!/bin/bash\n" + STAMPED.replace("STAMPS", path))
        os.chmod(crash, 0o755)
        sup, conf = self.supervisord(
            f"[program:crash]\ncommand=/bin/bash {crash}\nautostart=true\nautorestart=true\n"
            "startsecs=0\nstartretries=1000000\nstdout_logfile=NONE\nstderr_logfile=NONE\n")
        try:
            wait_for(lambda: len(gaps(path)) >= seconds, seconds * 3 + 30, "supervisord restarts")
        finally:
            subprocess.run(["supervisorctl", "-c", conf, "shutdown"], capture_output=True)
            stop(sup)
        return gaps(path)[:seconds]

    # 2. A thousand chains failing at once, restarted every second.
    def storm(self):
        count = 200 if self.quick else 1000
        span = 15 if self.quick else 60
        orvd, port = self.orvd_server()
        try:
            daemon = self.daemon_pid(port)
            idle = rss_mb(daemon)
            self.chains(port, FAIL, count, {"on": "always", "delay_ms": 1000, "max_delay_ms": 1000,
                                            "start_limit": "none"})
            time.sleep(3)
            restarts_before = self.restarts(port)
            orvd_cpu = cpu_share(daemon, span)
            made = self.restarts(port) - restarts_before
            orvd_rss = rss_mb(daemon)
        finally:
            stop(orvd)
        fail = os.path.join(self.work, "sub", FAIL, "_run.sh")
        sup, conf = self.supervisord(
            f"[program:fail]\ncommand=/bin/bash {fail}\nprocess_name=%(program_name)s_%(process_num)d\n"
            f"numprocs={count}\nautostart=true\nautorestart=true\nstartsecs=0\n"
            "startretries=1000000\nstdout_logfile=NONE\nstderr_logfile=NONE\n")
        try:
            time.sleep(3)
            sup_cpu = cpu_share(sup.pid, span)
            sup_rss = rss_mb(sup.pid)
        finally:
            subprocess.run(["supervisorctl", "-c", conf, "shutdown"], capture_output=True)
            stop(sup, 120)
        self.add(f"{count} chains of exit 1, always, 1 s delay: daemon's CPU over {span} s",
                 [orvd_cpu * 100], "% of a core", sup_cpu * 100, orvd_cpu / sup_cpu,
                 f"(supervisord as reference; {made / span:.0f} restarts a second by orvd)", None,
                 fmt="{:.2f}")
        self.add(f"{count} chains of exit 1, always, 1 s delay: daemon's resident set",
                 [orvd_rss], "MB", sup_rss, orvd_rss / sup_rss,
                 f"(information; idle orvd {idle:.1f} MB)", None, fmt="{:.1f}")

    def restarts(self, port):
        chains = json.loads(self.ctl(port, "--json", "status")).get("chains", [])
        return sum(chain["restarts"] for chain in chains)

    # 3. A thousand chains waiting.
    def waiting(self):
        count = 200 if self.quick else 1000
        span = 10 if self.quick else 30
        orvd, port = self.orvd_server()
        try:
            daemon = self.daemon_pid(port)
            idle_threads, idle_rss = threads(daemon), rss_mb(daemon)
            self.chains(port, FAIL, count, {"on": "always", "delay_ms": 3600000,
                                            "start_limit": "none"})
            wait_for(lambda: all(c["state"] == "waiting" for c in
                                 json.loads(self.ctl(port, "--json", "status"))["chains"]), 60,
                     "every chain waiting")
            time.sleep(1)
            before, at = cpu_seconds(daemon), time.monotonic()
            time.sleep(span)
            spent = cpu_seconds(daemon) - before
            waiting_threads = threads(daemon)
            waiting_rss = rss_mb(daemon)
        finally:
            stop(orvd)
        self.add(f"{count} chains waiting an hour: daemon's CPU over {span} s", [spent * 1000],
                 "ms", None, None, f"(information; clock ticks of 10 ms; threads {idle_threads} "
                 f"idle, {waiting_threads} waiting; resident set {idle_rss:.1f} MB idle, "
                 f"{waiting_rss:.1f} MB waiting)", None, fmt="{:.0f}")

    # 4. The stop.
    def stop_time(self):
        count = 200 if self.quick else 1000
        took = {"chains": [], "plain": []}
        for rep in range(2 if self.quick else 3):
            for kind in ("chains", "plain") if rep % 2 == 0 else ("plain", "chains"):
                orvd, port = self.orvd_server()
                try:
                    if kind == "chains":
                        self.chains(port, SLEEPER, count, {"on": "always", "delay_ms": 0,
                                                           "start_limit": "none"})
                    else:
                        subprocess.run([self.tool, "fill", str(port), self.key, SLEEPER,
                                        str(count)], check=True, cwd=self.work,
                                       stdout=subprocess.DEVNULL)
                    time.sleep(1)
                    at = time.monotonic()
                    orvd.send_signal(signal.SIGTERM)
                    orvd.wait(60)
                    took[kind].append((time.monotonic() - at) * 1000)
                finally:
                    stop(orvd)
        reference = statistics.median(took["plain"])
        ratio = statistics.median(took["chains"]) / reference
        self.add(f"stop with {count} chains running (ref: {count} scripts without a policy)",
                 took["chains"], "ms", reference, ratio, "as fast (<= 1.2x)", ratio <= 1.2,
                 fmt="{:.0f}")

    def run_all(self):
        self.latency()
        self.storm()
        self.waiting()
        self.stop_time()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--results")
    parser.add_argument("--only", choices=["latency", "storm", "waiting", "stop"])
    args = parser.parse_args()
    if not shutil.which("supervisord"):
        sys.exit("restart_bench: needs supervisord (scripts/install-deps bench)")
    began = time.monotonic()
    load_at_start = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="orv-restart-bench-") as work:
        run = Restarts(os.path.abspath(args.build), work, args.quick)
        if args.only:
            {"latency": run.latency, "storm": run.storm, "waiting": run.waiting,
             "stop": run.stop_time}[args.only]()
        else:
            run.run_all()
    header = conditions(began, load_at_start)
    print(header)
    if args.results:
        record(args.results, run.rows, header, BEGIN, END)


if __name__ == "__main__":
    main()
