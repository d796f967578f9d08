#!/usr/bin/python3
"""What keeping scripts' output costs, against supervisord on the same scripts.

In one run, on 127.0.0.1, in a temporary directory, every process started here
stopped by its pid:

1. Flat out: a script writes 512 MB (`dd if=/dev/zero bs=64k count=8192 | tr
   '\\0' x`), and 200,000 lines, one `echo` each. Each runs with its output on
   /dev/null (run directly), kept by orvd ("output": "keep"), and kept by
   supervisord (`stdout_logfile` with 64 MB maxbytes), alternating, several
   times. The script measures its own time; the daemon's CPU (user+system
   from /proc) is taken from before the start until its output is drained.
   With --journal, orvd once more, flat out and line by line against
   /dev/null, with a socket that stands in for the journal's (a private
   mount namespace; needs root and unshare): what sending every line costs
   orvd and the script, without a journald to take them.
2. 1,000 scripts each writing a line a second, in orvd and in supervisord
   (numprocs): the daemon's CPU and resident set over a stretch.
3. `orvctl logs -n 100` on a script whose ring is full against `orvctl list`.
4. The script cycle (start, list_mods, kill) with the output kept against
   discarded (`orv_bench kept-cycle` against `orv_bench cycle`).
5. 100 `orvctl logs -f` following quiet scripts of one daemon: the daemon's
   CPU and threads.

Usage: output_bench.py BUILD_DIR [--quick] [--journal] [--results FILE]
                       [--only flat|tickers|logs|cycle|followers]
With --results, the table replaces the block between the output markers of
FILE (bench/RESULTS.md).
"""

import argparse
import datetime
import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

FLAT = "flat"
LINES = "lines"
TICKER = "ticker"
QUIET = "quiet"
FULL = "full"
BEGIN, END = "<!-- output-bench:begin -->", "<!-- output-bench:end -->"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def cpu_share(pid, stretch):
    """The process's CPU over the next `stretch` seconds, as a share of one core."""
    before, at = cpu_seconds(pid), time.monotonic()
    time.sleep(stretch)
    return (cpu_seconds(pid) - before) / (time.monotonic() - at)


def rss_mb(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    raise RuntimeError("no VmRSS")


def threads(pid):
    return len(os.listdir(f"/proc/{pid}/task"))


def wait_for(condition, limit, what):
    deadline = time.monotonic() + limit
    while not condition():
        if time.monotonic() > deadline:
            raise RuntimeError(f"timed out waiting for {what}")
        time.sleep(0.01)


def stop(proc, limit=60):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def script(work, name, body):
    """The module's run script; it writes how long its work took (ns) to
    results/NAME once it is done, by a rename, so that a reader never sees
    half of it."""
    directory = os.path.join(work, "sub", name)
    os.makedirs(directory, exist_ok=True)
    path = os.path.join(directory, "_run.sh")
    result = os.path.join(work, "results", name)
    with open(path, "w") as f:
        f.write("#!/bin/bash\n" + body.replace("RESULT", result))
    os.chmod(path, 0o755)
    return path, result


TIMED = """s=$(date +%s%N)
{work}
e=$(date +%s%N)
echo $((e - s)) > RESULT.tmp && mv RESULT.tmp RESULT
"""


class Run:
    def __init__(self, build, work, quick):
        self.build = build
        self.work = work
        self.quick = quick
        self.orvd = os.path.join(build, "orvd")
        self.orvctl = os.path.join(build, "orvctl")
        self.tool = os.path.join(build, "bench", "orv_bench")
        self.rows = []
        os.makedirs(os.path.join(work, "results"))
        subprocess.run([self.orvd, "-g"], cwd=work, check=True, stdout=subprocess.DEVNULL)
        os.chmod(os.path.join(work, "private_key.pem"), 0o600)
        self.key = os.path.join(work, "private_key.pem")
        script(work, "_init", "exit 0\n")
        self.scripts = {
            FLAT: script(work, FLAT, TIMED.format(
                work="dd if=/dev/zero bs=64k count=8192 2>/dev/null | tr '\\0' x")),
            LINES: script(work, LINES, TIMED.format(
                work="for ((i = 0; i < 200000; ++i)); do echo \"line $i\"; done")),
        }
        script(work, TICKER, "exec 3<> <(:)\nwhile :; do echo \"tick $SECONDS\"; "
                             "read -t 1 -u 3; done\n")
        script(work, QUIET, "exec sleep 3600\n")
        script(work, FULL, "for ((i = 0; i < 2000; ++i)); do echo \"line $i of the ring, "
                           "long enough to fill it\"; done\nexec sleep 3600\n")

    def reps(self, n):
        return max(2, n // 3) if self.quick else n

    def add(self, figure, values, unit, reference, ratio, target, met, fmt="{:.3g}"):
        spread = f" ({fmt.format(min(values))}-{fmt.format(max(values))})" if len(values) > 1 else ""
        ref = f"{fmt.format(reference)} {unit}" if reference is not None else "-"
        ratio_text = f"{ratio:.2f}x" if ratio is not None else "-"
        verdict = "-" if met is None else ("yes" if met else "**no**")
        row = (f"| {figure} | {fmt.format(statistics.median(values))} {unit}{spread} | {ref} | "
               f"{ratio_text} | {target} | {verdict} |")
        print(row, flush=True)
        self.rows.append(row)

    def orvd_server(self, launcher=()):
        port = free_port()
        log = open(os.path.join(self.work, "orvd.log"), "ab")
        proc = subprocess.Popen([*launcher, self.orvd, "-a", "127.0.0.1", "-p", str(port), "-s",
                                 "sub", "-k", "public_key.pem"], cwd=self.work, stdout=log,
                                stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            try:
                socket.create_connection(("127.0.0.1", port), timeout=1).close()
                break
            except OSError:
                if proc.poll() is not None or time.monotonic() > deadline:
                    raise RuntimeError("orvd does not listen")
                time.sleep(0.02)
        # The daemon's own pid: a launcher execs it in the end.
        return proc, port

    def ctl(self, port, *words, check=True):
        result = subprocess.run([self.orvctl, "-a", "127.0.0.1", "-p", str(port), "-k", self.key,
                                 *words], cwd=self.work, capture_output=True)
        if check and result.returncode != 0:
            raise RuntimeError(f"orvctl {' '.join(words)}: {result.stderr.decode()}")
        return result.stdout

    def supervisord(self, programs):
        conf = os.path.join(self.work, "supervisord.conf")
        sock = os.path.join(self.work, "supervisor.sock")
        with open(conf, "w") as f:
            f.write(f"[unix_http_server]\nfile={sock}\n\n"
                    f"[supervisord]\nnodaemon=true\nlogfile={self.work}/supervisord.log\n"
                    f"pidfile={self.work}/supervisord.pid\nchildlogdir={self.work}\n"
                    "minfds=4096\n\n"
                    "[rpcinterface:supervisor]\n"
                    "supervisor.rpcinterface_factory = supervisor.rpcinterface:make_main_rpcinterface\n\n"
                    f"[supervisorctl]\nserverurl=unix://{sock}\n\n" + programs)
        proc = subprocess.Popen(["supervisord", "-c", conf], cwd=self.work,
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for(lambda: subprocess.run(["supervisorctl", "-c", conf, "pid"], capture_output=True)
                 .returncode == 0, 30, "supervisord")
        return proc, conf

    # 1. Flat out and line by line.
    def flat_out(self, journal):
        programs = ""
        for name, (path, _) in self.scripts.items():
            programs += (f"[program:{name}]\ncommand=/bin/bash {path}\nautostart=false\n"
                         "autorestart=false\nstartsecs=0\n"
                         f"stdout_logfile={self.work}/{name}.out.log\n"
                         "stdout_logfile_maxbytes=64MB\nstdout_logfile_backups=0\n"
                         f"stderr_logfile={self.work}/{name}.err.log\n"
                         "stderr_logfile_maxbytes=64MB\nstderr_logfile_backups=0\n\n")
        sup, conf = self.supervisord(programs)
        orvd, port = self.orvd_server()
        try:
            for name, (path, result) in self.scripts.items():
                times = {"null": [], "cat": [], "orvd": [], "supervisord": []}
                cpus = {"orvd": [], "supervisord": []}

                def timed(start, daemon_pid):
                    if os.path.exists(result):
                        os.unlink(result)
                    before = cpu_seconds(daemon_pid) if daemon_pid else 0
                    start()
                    wait_for(lambda: os.path.exists(result), 300, name)
                    # What is still in the pipes when the script's clock stops.
                    time.sleep(0.3)
                    spent = cpu_seconds(daemon_pid) - before if daemon_pid else 0
                    with open(result) as f:
                        return int(f.read()) / 1e9, spent

                variants = [
                    ("null", lambda: subprocess.Popen(["/bin/bash", path], stdout=subprocess.DEVNULL,
                                                      stderr=subprocess.DEVNULL), None),
                    # The least any reader of a pipe costs the script: cat.
                    ("cat", lambda: subprocess.Popen(
                        ["/bin/bash", "-c", f"/bin/bash {path} | cat > /dev/null"],
                        stderr=subprocess.DEVNULL), None),
                    ("orvd", lambda: self.ctl(port, "start", name), orvd.pid),
                    ("supervisord", lambda: subprocess.run(
                        ["supervisorctl", "-c", conf, "start", name], capture_output=True), sup.pid),
                ]
                for rep in range(self.reps(9)):
                    for variant, start, pid in variants if rep % 2 == 0 else reversed(variants):
                        took, spent = timed(start, pid)
                        times[variant].append(took)
                        if pid:
                            cpus[variant].append(spent)
                    self.ctl(port, "prune")
                what = "512 MB flat out" if name == FLAT else "200,000 lines"
                null = statistics.median(times["null"])
                sup_cpu = statistics.median(cpus["supervisord"])
                for variant in ("orvd", "supervisord", "cat"):
                    ratio = statistics.median(times[variant]) / null
                    met = ratio <= 1.2 if variant == "orvd" else None
                    label = "read by cat" if variant == "cat" else f"kept by {variant}"
                    self.add(f"{what}: script's time, {label} (ref: /dev/null)",
                             times[variant], "s", null, ratio,
                             "<= 1.2x" if variant == "orvd" else "(reference)", met)
                ratio = statistics.median(cpus["orvd"]) / sup_cpu
                self.add(f"{what}: orvd's CPU (ref: supervisord's)", cpus["orvd"], "s", sup_cpu,
                         ratio, "<= 0.25x", ratio <= 0.25)
                per = 512 if name == FLAT else 200000
                unit = "ms per MB" if name == FLAT else "us per line"
                scale = 1e3 if name == FLAT else 1e6
                self.add(f"{what}: orvd's CPU per {'MB' if name == FLAT else 'line'}",
                         [c / per * scale for c in cpus["orvd"]], unit,
                         sup_cpu / per * scale, None, "(supervisord as reference)", None)
        finally:
            stop(orvd)
            subprocess.run(["supervisorctl", "-c", conf, "shutdown"], capture_output=True)
            stop(sup)
        if journal:
            self.with_journal()

    def with_journal(self):
        if os.geteuid() != 0 or not shutil.which("unshare"):
            print("(no journal row: needs root and unshare)")
            return
        stand_in = os.path.join(self.work, "journal")
        os.makedirs(stand_in)
        receiver = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        receiver.bind(os.path.join(stand_in, "socket"))
        receiver.setsockopt(socket.SOL_SOCKET, 33, 8 << 20)  # SO_RCVBUFFORCE
        launcher = ["unshare", "--mount", "--propagation", "private", "sh", "-c",
                    "mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/journal && "
                    f"mount --bind {stand_in} /run/systemd/journal && "
                    "export JOURNAL_STREAM=$(stat -L -c %d:%i /proc/$$/fd/1) && exec \"$0\" \"$@\""]
        orvd, port = self.orvd_server(launcher)
        import threading
        received = [0]
        done = threading.Event()

        def drain():
            receiver.settimeout(0.2)
            while not done.is_set():
                try:
                    receiver.recv(1 << 16)
                    received[0] += 1
                except socket.timeout:
                    pass
        reader = threading.Thread(target=drain)
        reader.start()
        try:
            daemon = int(json.loads(self.ctl(port, "--json", "status"))["pid"])
            for name, (path, result) in self.scripts.items():
                times = {"null": [], "orvd": []}
                cpus = []

                def timed(start, daemon_pid):
                    if os.path.exists(result):
                        os.unlink(result)
                    before = cpu_seconds(daemon_pid) if daemon_pid else 0
                    start()
                    wait_for(lambda: os.path.exists(result), 300, name)
                    # What the journal's thread still sends when the script's clock stops.
                    time.sleep(1 if daemon_pid else 0)
                    spent = cpu_seconds(daemon_pid) - before if daemon_pid else 0
                    with open(result) as f:
                        return int(f.read()) / 1e9, spent

                variants = [
                    ("null", lambda: subprocess.Popen(["/bin/bash", path], stdout=subprocess.DEVNULL,
                                                      stderr=subprocess.DEVNULL), None),
                    ("orvd", lambda: self.ctl(port, "start", name), daemon),
                ]
                for rep in range(self.reps(5)):
                    for variant, start, pid in variants if rep % 2 == 0 else reversed(variants):
                        took, spent = timed(start, pid)
                        times[variant].append(took)
                        if pid:
                            cpus.append(spent)
                    self.ctl(port, "prune")
                what = "512 MB flat out" if name == FLAT else "200,000 lines"
                null = statistics.median(times["null"])
                ratio = statistics.median(times["orvd"]) / null
                self.add(f"{what}, stand-in journal socket: script's time (ref: /dev/null)",
                         times["orvd"], "s", null, ratio, "<= 1.2x", ratio <= 1.2)
                self.add(f"{what}, stand-in journal socket: orvd's CPU", cpus, "s", None, None,
                         f"(information; {received[0]} entries received so far)", None)
        finally:
            done.set()
            reader.join()
            stop(orvd)
            receiver.close()

    def run_all(self, journal):
        self.flat_out(journal)
        self.tickers()
        self.logs_against_list()
        self.cycle()
        self.followers()

    # 2. A thousand scripts each writing a line a second.
    def tickers(self):
        count = 200 if self.quick else 1000
        stretch = 10 if self.quick else 20
        ticker_path = os.path.join(self.work, "sub", TICKER, "_run.sh")
        orvd, port = self.orvd_server()
        try:
            daemon = int(json.loads(self.ctl(port, "--json", "status"))["pid"])
            idle = rss_mb(daemon)
            subprocess.run([self.tool, "kept-fill", str(port), self.key, TICKER, str(count)],
                           check=True, cwd=self.work, stdout=subprocess.DEVNULL)
            time.sleep(3)
            orvd_cpu = cpu_share(daemon, stretch)
            orvd_rss = rss_mb(daemon)
        finally:
            stop(orvd)
        sup, conf = self.supervisord(
            f"[program:{TICKER}]\ncommand=/bin/bash {ticker_path}\nnumprocs={count}\n"
            "process_name=%(program_name)s_%(process_num)04d\nautostart=true\nstartsecs=0\n"
            f"stdout_logfile={self.work}/%(program_name)s_%(process_num)04d.log\n"
            "stdout_logfile_maxbytes=64MB\nstdout_logfile_backups=0\n\n")
        try:
            wait_for(lambda: subprocess.run(["supervisorctl", "-c", conf, "status"],
                                            capture_output=True).stdout.count(b"RUNNING") >= count,
                     300, "supervisord's tickers")
            time.sleep(3)
            sup_cpu = cpu_share(sup.pid, stretch)
            sup_rss = rss_mb(sup.pid)
        finally:
            subprocess.run(["supervisorctl", "-c", conf, "shutdown"], capture_output=True)
            stop(sup, 120)
        self.add(f"{count} scripts writing a line a second: daemon's CPU", [orvd_cpu * 100],
                 "% of a core", sup_cpu * 100, orvd_cpu / sup_cpu if sup_cpu else None,
                 "(supervisord as reference)", None, fmt="{:.2f}")
        self.add(f"{count} scripts writing a line a second: daemon's resident set", [orvd_rss],
                 "MB", sup_rss, orvd_rss / sup_rss, f"<= 64 MB budget + fixed (idle {idle:.1f} MB)",
                 orvd_rss <= 64 + idle + 32, fmt="{:.1f}")

    # 3. logs -n 100 on a full ring against list.
    def logs_against_list(self):
        orvd, port = self.orvd_server()
        try:
            self.ctl(port, "start", FULL)
            pid = json.loads(self.ctl(port, "--json", "list"))[0]["pid"]
            wait_for(lambda: json.loads(self.ctl(port, "--json", "list"))[0]["output"]["dropped"] > 0,
                     30, "a full ring")
            logs, lists, ratios = [], [], []
            for rep in range(self.reps(30)):
                pair = []
                for words in ((["logs", "-n", "100", str(pid)]), (["list"])) if rep % 2 == 0 else \
                        ((["list"]), (["logs", "-n", "100", str(pid)])):
                    began = time.perf_counter()
                    self.ctl(port, *words)
                    pair.append((words[0], time.perf_counter() - began))
                took = dict(pair)
                logs.append(took["logs"] * 1e3)
                lists.append(took["list"] * 1e3)
                ratios.append(took["logs"] / took["list"])
        finally:
            stop(orvd)
        ratio = statistics.median(ratios)
        self.add("orvctl logs -n 100, full ring (ref: orvctl list)", logs, "ms",
                 statistics.median(lists), ratio, "<= 1.5x", ratio <= 1.5)

    # 4. The script cycle with the output kept against discarded.
    def cycle(self):
        orvd, port = self.orvd_server()
        kept, plain, ratios = [], [], []
        try:
            for rep in range(self.reps(15)):
                steps = [("kept-cycle", kept), ("cycle", plain)]
                for command, into in steps if rep % 2 == 0 else reversed(steps):
                    out = subprocess.run([self.tool, command, str(port), self.key, QUIET, "50"],
                                         check=True, capture_output=True, cwd=self.work).stdout
                    into.append(float(out.split()[0]) * 1e3)
                ratios.append(kept[-1] / plain[-1])
        finally:
            stop(orvd)
        ratio = statistics.median(ratios)
        self.add("script cycle (start+list+kill), output kept (ref: discarded)", kept, "ms",
                 statistics.median(plain), ratio, "<= 1.2x", ratio <= 1.2)

    # 5. A hundred followers.
    def followers(self):
        count = 100
        orvd, port = self.orvd_server()
        followers = []
        try:
            daemon = int(json.loads(self.ctl(port, "--json", "status"))["pid"])
            subprocess.run([self.tool, "kept-fill", str(port), self.key, QUIET, str(count)],
                           check=True, cwd=self.work, stdout=subprocess.DEVNULL)
            pids = [t["pid"] for t in json.loads(self.ctl(port, "--json", "list"))]
            idle_threads = threads(daemon)
            for pid in pids:
                followers.append(subprocess.Popen(
                    [self.orvctl, "-a", "127.0.0.1", "-p", str(port), "-k", self.key, "logs", "-f",
                     str(pid)], cwd=self.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            time.sleep(3)
            before, at = cpu_seconds(daemon), time.monotonic()
            time.sleep(5 if self.quick else 15)
            spent = (cpu_seconds(daemon) - before) / (time.monotonic() - at)
            following_threads = threads(daemon)
        finally:
            for follower in followers:
                follower.send_signal(signal.SIGINT)
            for follower in followers:
                follower.wait()
            stop(orvd)
        self.add(f"{count} orvctl logs -f on one daemon: its CPU", [spent * 100], "% of a core",
                 None, None, f"(information; threads {idle_threads} idle, {following_threads} "
                 "following; 4 polls a second each)", None, fmt="{:.2f}")


def record(path, rows, header, begin=BEGIN, end=END):
    with open(path) as f:
        text = f.read()
    block = begin + "\n" + header + "\n\n| figure | median (spread) | reference | ratio | target | met |\n" \
        "|---|---|---|---|---|---|\n" + "\n".join(rows) + "\n" + end
    if begin in text:
        text = re.sub(re.escape(begin) + ".*?" + re.escape(end), lambda _: block, text, flags=re.S)
    else:
        text += "\n" + block + "\n"
    with open(path, "w") as f:
        f.write(text)


def conditions(began, load_at_start):
    """The line that says when, where and under what load a run was made."""
    version = subprocess.run(["supervisord", "--version"], capture_output=True, text=True).stdout.strip()
    return (f"Measured {datetime.datetime.now():%Y-%m-%d %H:%M} on {os.cpu_count()} cores "
            f"(nproc), Linux {os.uname().release}, supervisord {version}, load average "
            f"{load_at_start:.1f} at the start and {os.getloadavg()[0]:.1f} at the end; took "
            f"{(time.monotonic() - began) / 60:.1f} min.")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--journal", action="store_true")
    parser.add_argument("--results")
    parser.add_argument("--only", choices=["flat", "tickers", "logs", "cycle", "followers"])
    args = parser.parse_args()
    if not shutil.which("supervisord"):
        sys.exit("output_bench: needs supervisord (scripts/install-deps bench)")
    began = time.monotonic()
    load_at_start = os.getloadavg()[0]
    with tempfile.TemporaryDirectory(prefix="orv-output-bench-") as work:
        run = Run(os.path.abspath(args.build), work, args.quick)
        if args.only:
            {"flat": lambda: run.flat_out(args.journal), "tickers": run.tickers,
             "logs": run.logs_against_list, "cycle": run.cycle,
             "followers": run.followers}[args.only]()
        else:
            run.run_all(args.journal)
    header = conditions(began, load_at_start)
    print(header)
    if args.results:
        record(args.results, run.rows, header)


if __name__ == "__main__":
    main()
