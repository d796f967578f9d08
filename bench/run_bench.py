#!/usr/bin/python3
"""Runs every figure of orvd's benchmark against its reference in the same run.

Each figure and its reference are measured in alternation, several times, so
that a noisy machine slows both alike; the table gives the median with its
spread (min-max), the reference's median, the ratio (the median of the paired
ratios) and the target. Everything runs on 127.0.0.1, in a temporary
directory, with bounded counts and durations; every process started here is
stopped by its pid.

Usage: run_bench.py BUILD_DIR [--results FILE] [--quick]
                    [--only ended|cycle|socket|slow|throughput]

The ended-task figures (the daemon's bound of 10,000 ended scripts) have a
table and a block of the results file of their own; --only ended measures
and records just those. --only cycle measures the script cycle and the start
by the daemon's size and prints them without recording them; --only socket
does the same for the Unix socket against TCP, --only slow for the get_key
latency with 1,000 slowloris connections open, --only throughput for the
get_key throughput and latency against the bare cpp-httplib server.
"""

import argparse
import datetime
import math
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

SLEEPER = "sleeper"  # a module whose script execs a long sleep
QUICK = "quick"  # a module whose script exits at once
ENDED_BOUND = 10000  # ended tasks the daemon keeps


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, proc, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"{proc.args[0]} exited with {proc.returncode}")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port} after {limit} s")


class Server:
    """A server process on a free loopback port, stopped by its pid."""

    def __init__(self, args_for_port, cwd, log):
        self.port = free_port()
        self.log = open(log, "ab")
        self.proc = subprocess.Popen(args_for_port(self.port), cwd=cwd, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        wait_port(self.port, self.proc)

    def rss_kb(self):
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def stop(self, limit=120):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(limit)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


class SocketServer(Server):
    """orvd on a Unix socket in the work directory, stopped by its pid."""

    def __init__(self, args_for_path, cwd, log, path):
        self.port = None
        self.where = "unix:" + path
        self.log = open(log, "ab")
        self.proc = subprocess.Popen(args_for_path(path), cwd=cwd, stdout=self.log,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL)
        deadline = time.monotonic() + 20
        while True:
            if self.proc.poll() is not None:
                raise RuntimeError(f"orvd exited with {self.proc.returncode}")
            try:
                with socket.socket(socket.AF_UNIX) as s:
                    s.connect(path)
                return
            except OSError:
                if time.monotonic() > deadline:
                    raise RuntimeError(f"nothing listens on {path}")
                time.sleep(0.02)


class Bench:
    def __init__(self, build, work, quick):
        self.orvd = os.path.join(build, "orvd")
        self.tool = os.path.join(build, "bench", "orv_bench")
        self.bare = os.path.join(build, "bench", "orv_bare_server")
        self.work = work
        self.quick = quick
        self.rows = []
        self.ended_rows = []
        subprocess.run([self.orvd, "-g"], cwd=work, check=True, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL)
        self.private_key = os.path.join(work, "private_key.pem")
        for module, body in (("_init", "exit 0"), (SLEEPER, "exec sleep 3600"),
                             (QUICK, "exit 0")):
            os.makedirs(os.path.join(work, "sub", module))
            path = os.path.join(work, "sub", module, "_run.sh")
            with open(path, "w") as f:
                f.write(f"#!/bin/bash\n{body}\n")
            os.chmod(path, 0o755)
        self.sleeper_script = os.path.join(work, "sub", SLEEPER, "_run.sh")

    def reps(self, n):
        return max(2, n // 3) if self.quick else n

    def start_orvd(self):
        return Server(lambda port: [self.orvd, "-a", "127.0.0.1", "-p", str(port), "-s", "sub",
                                    "-k", "public_key.pem"], self.work,
                      os.path.join(self.work, "orvd.log"))

    def start_orvd_on_socket(self):
        return SocketServer(lambda path: [self.orvd, "-a", "unix:" + path, "-s", "sub", "-k",
                                          "public_key.pem"], self.work,
                            os.path.join(self.work, "orvd-socket.log"),
                            os.path.join(self.work, "orvd.sock"))

    # The Unix socket against TCP, the same daemon build in the same run:
    # get_key answers per second with 32 clients, and the script cycle.
    def socket_against_tcp(self):
        seconds = 2
        ours, refs, ratios, cycles, cycle_refs, cycle_ratios = [], [], [], [], [], []
        with self.start_orvd() as tcp, self.start_orvd_on_socket() as unix:
            for _ in range(self.reps(5)):
                on_socket = self.tool_run("keys", unix.where, self.private_key, 32, seconds)[0]
                on_tcp = self.tool_run("keys", tcp.port, self.private_key, 32, seconds)[0]
                ours.append(on_socket)
                refs.append(on_tcp)
                ratios.append(on_socket / on_tcp)
                cycle = self.tool_run("cycle", unix.where, self.private_key, SLEEPER, 50)[0] * 1e3
                cycle_ref = self.tool_run("cycle", tcp.port, self.private_key, SLEEPER, 50)[0] * 1e3
                cycles.append(cycle)
                cycle_refs.append(cycle_ref)
                cycle_ratios.append(cycle / cycle_ref)
        self.add("get_key over the socket, 32 clients (ref: TCP)", ours, "req/s", refs, ratios,
                 ">= 1x", statistics.median(ratios) >= 1.0, fmt="{:.0f}")
        self.add("script cycle over the socket (ref: TCP)", cycles, "ms", cycle_refs,
                 cycle_ratios, "<= 1x", statistics.median(cycle_ratios) <= 1.0)

    # The operator's get_key while 1,000 slowloris connections are open (each
    # has sent part of a head and trickles the rest), against the same on an
    # idle daemon, in alternation; and the daemon's threads and resident set
    # while they wait.
    def slow_clients(self):
        def fresh_get_key_ms(port, count):
            times = []
            for _ in range(count):
                started = time.perf_counter()
                with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
                    s.sendall(b"GET /api/v1/get_key HTTP/1.1\r\nHost: orvd\r\n"
                              b"Connection: close\r\n\r\n")
                    while s.recv(65536):
                        pass
                times.append((time.perf_counter() - started) * 1e3)
            return statistics.median(times)

        def threads_of(pid):
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("Threads:"):
                        return int(line.split()[1])
            return 0

        ours, refs, ratios, rss, threads = [], [], [], [], []
        with self.start_orvd() as orvd:
            idle_rss = orvd.rss_kb()
            for _ in range(self.reps(3)):
                refs.append(fresh_get_key_ms(orvd.port, 200))
                slow = []
                for _ in range(1000):
                    s = socket.create_connection(("127.0.0.1", orvd.port), timeout=20)
                    s.sendall(b"GET /api/v1/get_iv HTTP/1.1\r\nHost: orvd\r\nX-a: b\r\n")
                    slow.append(s)
                time.sleep(0.5)
                for s in slow:
                    s.sendall(b"X-b: c\r\n")
                ours.append(fresh_get_key_ms(orvd.port, 200))
                rss.append((orvd.rss_kb() - idle_rss) / 1024)
                threads.append(threads_of(orvd.proc.pid))
                for s in slow:
                    s.close()
                time.sleep(0.5)
        ratios = [a / b for a, b in zip(ours, refs)]
        self.add("get_key, 1,000 slowloris connections open (ref: idle)", ours, "ms", refs, ratios,
                 "<= 2x", statistics.median(ratios) <= 2.0, fmt="{:.3g}")
        self.add("  resident set above idle, 1,000 slow connections", rss, "MB",
                 target="<= 64 MB", met=max(rss) <= 64, fmt="{:.1f}")
        self.add("  daemon threads, 1,000 slow connections", threads, "threads",
                 target="(information)", fmt="{:.0f}")

    def start_bare(self):
        return Server(lambda port: [self.bare, str(port)], self.work,
                      os.path.join(self.work, "bare.log"))

    def tool_run(self, *args):
        out = subprocess.run([self.tool, *map(str, args)], check=True, capture_output=True,
                             text=True, timeout=600).stdout
        return [float(x) for x in out.split()]

    def add(self, figure, values, unit, ref=None, ratio=None, target="", met=None, fmt="{:.3g}",
            rows=None):
        rows = self.rows if rows is None else rows
        rows.append(dict(figure=figure, values=values, unit=unit, ref=ref, ratio=ratio,
                         target=target, met=met, fmt=fmt))
        r = rows[-1]
        print(f"  {figure}: {cell_value(r)}  ref {cell_ref(r)}  ratio {cell_ratio(r)}",
              file=sys.stderr, flush=True)

    # 1. Control-plane throughput and one-connection latency.
    def throughput(self, orvd, bare):
        seconds = 2
        url = "http://127.0.0.1:{}/api/v1/get_key"
        ours, refs = [], []
        for rep in range(self.reps(9)):
            pair = [(orvd, ours), (bare, refs)]
            for server, into in pair if rep % 2 == 0 else reversed(pair):
                out = run_wrk(["-t2", "-c32", f"-d{seconds}s", url.format(server.port)])
                into.append(float(re.search(r"Requests/sec:\s*([\d.]+)", out).group(1)))
        ratios = [a / b for a, b in zip(ours, refs)]
        self.add("get_key throughput, 32 connections", ours, "req/s", refs, ratios, ">= 0.9x",
                 statistics.median(ratios) >= 0.9, fmt="{:.0f}")
        ours, refs = [], []
        # Short runs, many pairs: one connection's latency swings with
        # whatever else the machine runs, and pairing cancels that out.
        for rep in range(self.reps(15)):
            pair = [(orvd, ours), (bare, refs)]
            for server, into in pair if rep % 2 == 0 else reversed(pair):
                out = run_wrk(["-t1", "-c1", "-d1s", "--latency", url.format(server.port)])
                into.append(wrk_p50_us(out))
        ratios = [a / b for a, b in zip(ours, refs)]
        self.add("get_key p50 latency, 1 connection", ours, "us", refs, ratios, "<= 1.2x",
                 statistics.median(ratios) <= 1.2, fmt="{:.1f}")

    # 2. Script cycle: start, list_mods, kill through the daemon, against
    # Boost.Process launching, killing and reaping the same script; the
    # daemon's start against its own launch code in process; and the start
    # on a daemon holding 4000 tasks against one holding none.
    def script_cycle(self, orvd):
        count = 100
        ours, refs, tasks, spawned = [], [], [], []
        for rep in range(self.reps(15)):
            steps = [lambda: ours.append(self.tool_run("cycle", orvd.port, self.private_key,
                                                       SLEEPER, count)),
                     lambda: refs.append(self.tool_run("spawn-cycle", self.sleeper_script,
                                                       count)[0] * 1e3),
                     lambda: tasks.append(self.tool_run("task-cycle", self.sleeper_script,
                                                        count))]
            for step in steps if rep % 2 == 0 else reversed(steps):
                step()
            if rep % 3 == 0:
                spawned.append(self.tool_run("posix-spawn-cycle", self.sleeper_script,
                                             count)[0] * 1e3)
        totals = [o[0] * 1e3 for o in ours]
        ratios = [a / b for a, b in zip(totals, refs)]
        self.add("script cycle (start+list+kill)", totals, "ms", refs, ratios, "<= 2x",
                 statistics.median(ratios) <= 2.0)
        ref = statistics.median(refs)
        for i, step in ((1, "start"), (2, "list_mods"), (3, "kill")):
            values = [o[i] * 1e3 for o in ours]
            self.add(f"  of which {step}", values, "ms", refs,
                     [statistics.median(values) / ref], "(information)")
        task_cycles = [t[0] * 1e3 for t in tasks]
        self.add("  daemon's ProcessTask, in process", task_cycles, "ms", refs,
                 [a / b for a, b in zip(task_cycles, refs)], "(information)")
        self.add("  posix_spawn cycle, in process", spawned, "ms", refs,
                 [statistics.median(spawned) / ref], "(information)")
        # The start through the daemon against the same ProcessTask::start()
        # in the benchmark's small process, each pair taken in turn.
        starts = [o[1] * 1e3 for o in ours]
        launches = [t[1] * 1e3 for t in tasks]
        ratios = [a / b for a, b in zip(starts, launches)]
        self.add("start against its in-process launch", starts, "ms", launches, ratios,
                 "<= 1.3x", statistics.median(ratios) <= 1.3, fmt="{:.3f}")

    # The launch must not grow with the daemon: a start, list_mods, kill cycle
    # on a daemon holding 4000 sleeping tasks against the same on a fresh
    # daemon, alternating, comparing the start.
    def start_by_size(self):
        count = 100
        with self.start_orvd() as empty, self.start_orvd() as full:
            self.tool_run("fill", full.port, self.private_key, SLEEPER, 4000)
            at_none, at_4000 = [], []
            for rep in range(self.reps(11)):
                steps = [lambda: at_none.append(self.tool_run("cycle", empty.port,
                                                              self.private_key, SLEEPER,
                                                              count)[1] * 1e3),
                         lambda: at_4000.append(self.tool_run("cycle", full.port,
                                                              self.private_key, SLEEPER,
                                                              count)[1] * 1e3)]
                for step in steps if rep % 2 == 0 else reversed(steps):
                    step()
        ratios = [a / b for a, b in zip(at_4000, at_none)]
        self.add("start, daemon holding 4000 tasks", at_4000, "ms", at_none, ratios,
                 "<= 1.2x of none", statistics.median(ratios) <= 1.2, fmt="{:.3f}")

    # 3 and 4. Memory (idle, after mixed requests, per task) and list_mods as
    # tasks grow, on one fresh daemon.
    def memory_and_listing(self):
        idle, bare_idle = [], []
        for rep in range(self.reps(5)):
            starters = [(self.start_orvd, idle), (self.start_bare, bare_idle)]
            for start, into in starters if rep % 2 == 0 else reversed(starters):
                with start() as server:
                    time.sleep(0.3)
                    into.append(server.rss_kb() / 1024)
        ratios = [a / b for a, b in zip(idle, bare_idle)]
        self.add("idle resident set", idle, "MB", bare_idle, ratios, "<= 1.2x",
                 statistics.median(ratios) <= 1.2, fmt="{:.2f}")

        requests = 30000 if self.quick else 100000
        with self.start_orvd() as orvd:
            time.sleep(0.3)
            before = orvd.rss_kb()
            self.tool_run("mixed", orvd.port, self.private_key, requests, 4)
            after = orvd.rss_kb()
            self.add(f"growth after {requests} mixed requests", [(after - before) / 1024], "MB",
                     target="<= 1 MB", met=after - before <= 1024, fmt="{:.2f}")

            # Each listing is paired with an in-process seal+open of a text
            # of the same size: how the cipher alone grows with the size is
            # the yardstick for "linear".
            listed, sealed = {}, {}
            tasks = 0
            rss_at = {}
            for count in (0, 10, 100, 1000, 4000):
                self.tool_run("fill", orvd.port, self.private_key, SLEEPER, count - tasks)
                tasks = count
                rss_at[count] = orvd.rss_kb()
                listed[count], sealed[count] = [], []
                for _ in range(self.reps(7)):
                    seconds, size, _ = self.tool_run("list", orvd.port, self.private_key, 15)
                    listed[count].append(seconds * 1e3)
                    sealed[count].append(self.tool_run("cipher", int(size), 0.05)[0] * 1e3)
                if count == 4000:
                    status_ms, status_lists_ms, status_ratios = [], [], []
                    for _ in range(self.reps(7)):
                        seconds, list_seconds, _, ratio = self.tool_run(
                            "status", orvd.port, self.private_key, 15)
                        status_ms.append(seconds * 1e3)
                        status_lists_ms.append(list_seconds * 1e3)
                        status_ratios.append(ratio)
            per_task = (rss_at[1000] - rss_at[100]) * 1024 / 900
            self.add("resident set per task", [per_task], "bytes", target="<= 1024 bytes",
                     met=per_task <= 1024, fmt="{:.0f}")
            for count in (0, 10, 100, 1000, 4000):
                ratios = [a / b for a, b in zip(listed[count], sealed[count])]
                if count < 4000:
                    self.add(f"sealed list_mods, {count} tasks", listed[count], "ms",
                             sealed[count], ratios, fmt="{:.3f}")
                    continue
                # Linear: from 1000 to 4000 tasks the time grows as tasks^k
                # with k near 1 (1.25 allowed for caches and socket buffers
                # that a 1 MB answer outgrows); a quadratic step would show
                # as k = 2. The cipher alone on the same texts is shown too.
                growth = statistics.median(listed[4000]) / statistics.median(listed[1000])
                cipher_growth = statistics.median(sealed[4000]) / statistics.median(sealed[1000])
                exponent = math.log(growth) / math.log(4)
                cipher_exponent = math.log(cipher_growth) / math.log(4)
                at_4000 = statistics.median(listed[4000])
                self.add("sealed list_mods, 4000 tasks", listed[4000], "ms", sealed[4000], ratios,
                         f"<= 5 ms; linear: k = {exponent:.2f} <= 1.25 "
                         f"(cipher alone k = {cipher_exponent:.2f})",
                         at_4000 <= 5 and exponent <= 1.25, fmt="{:.3f}")
            # The status route's answer for the same 4000 tasks, each fetch
            # paired with a list_mods fetch in the same client.
            self.add("sealed status, 4000 tasks", status_ms, "ms", status_lists_ms, status_ratios,
                     "<= 1.5x of list_mods", statistics.median(status_ratios) <= 1.5, fmt="{:.3f}")

    # 5. Key-pair generation against openssl genpkey, interleaved.
    def keygen(self):
        ours, refs = [], []
        runs = 10 if self.quick else 30
        for rep in range(runs):
            d = tempfile.mkdtemp(dir=self.work)
            pair = [([self.orvd, "-g"], ours),
                    (["openssl", "genpkey", "-algorithm", "RSA", "-pkeyopt",
                      "rsa_keygen_bits:2048", "-out", "genpkey.pem"], refs)]
            for cmd, into in pair if rep % 2 == 0 else reversed(pair):
                start = time.perf_counter()
                subprocess.run(cmd, cwd=d, check=True, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL)
                into.append((time.perf_counter() - start) * 1e3)
            shutil.rmtree(d)
        # Generation time is random: compare the medians, not paired runs.
        ratio = statistics.median(ours) / statistics.median(refs)
        self.add(f"orvd -g ({runs} runs)", ours, "ms", refs, [ratio], "<= 1.2x", ratio <= 1.2,
                 fmt="{:.0f}")

    # 6. Session cipher seal+open against openssl speed (encrypt + decrypt)
    # plus a plain hex pass. The daemon's figure is taken before and after
    # the reference's, so that both see the same moments of the machine.
    def cipher(self):
        for size, label in ((64, "64 B"), (4096, "4 KB"), (1 << 20, "1 MB")):
            ours, refs = [], []
            for _ in range(self.reps(5)):
                before = self.tool_run("cipher", size, 0.25)[0]
                enc = openssl_speed(size, decrypt=False)
                hexpass = self.tool_run("hexpass", size, 0.25)[0]
                dec = openssl_speed(size, decrypt=True)
                after = self.tool_run("cipher", size, 0.25)[0]
                ours.append((before + after) / 2 * 1e6)
                refs.append((size / enc + size / dec + hexpass) * 1e6)
            ratios = [a / b for a, b in zip(ours, refs)]
            target = "<= 2x" if size == 1 << 20 else "(information)"
            met = statistics.median(ratios) <= 2 if size == 1 << 20 else None
            self.add(f"seal+open {label}", ours, "us", refs, ratios, target, met, fmt="{:.2f}")

    # 7. orvctl as a whole command. xargs starts every run, for orvctl and
    # for its reference alike: a Python or bash loop would add its own fork
    # cost to each run and flatter any ratio to /bin/true.
    def xargs_ms(self, runs, *cmd):
        start = time.perf_counter()
        subprocess.run(f"seq {runs} | xargs -I{{}} " + " ".join(cmd), shell=True, check=True,
                       cwd=self.work, stdout=subprocess.DEVNULL, timeout=600)
        return (time.perf_counter() - start) * 1e3 / runs

    def orvctl(self, orvd):
        orvctl = os.path.join(os.path.dirname(self.orvd), "orvctl")
        listing = [orvctl, "-k", self.private_key, "-p", str(orvd.port), "list"]
        # `openssl version` is the reference: loading OpenSSL is the floor of
        # any program that uses it. /bin/true is shown for information.
        ours, refs, trues = [], [], []
        for rep in range(self.reps(9)):
            steps = [lambda: ours.append(self.xargs_ms(100, *listing)),
                     lambda: refs.append(self.xargs_ms(100, "openssl", "version")),
                     lambda: trues.append(self.xargs_ms(100, "/bin/true"))]
            for step in steps if rep % 2 == 0 else reversed(steps):
                step()
        ratios = [a / b for a, b in zip(ours, refs)]
        self.add("orvctl list, one daemon", ours, "ms", refs, ratios, "<= 1.6x of openssl version",
                 statistics.median(ratios) <= 1.6)
        self.add("  against /bin/true", ours, "ms", trues, [a / b for a, b in zip(ours, trues)],
                 "(information)")

        daemons = [self.start_orvd() for _ in range(100)]
        try:
            targets = " ".join(f"-H 127.0.0.1:{d.port}" for d in daemons)
            ports = "\n".join(str(d.port) for d in daemons)
            together, apart = [], []
            for rep in range(self.reps(5)):
                def one_run():
                    start = time.perf_counter()
                    subprocess.run(f"{orvctl} -k {self.private_key} {targets} list", shell=True,
                                   check=True, stdout=subprocess.DEVNULL, timeout=120)
                    together.append((time.perf_counter() - start) * 1e3)

                def sequential():
                    start = time.perf_counter()
                    subprocess.run(f"printf '{ports}\\n' | xargs -I{{}} {orvctl} -k "
                                   f"{self.private_key} -p {{}} list", shell=True, check=True,
                                   stdout=subprocess.DEVNULL, timeout=600)
                    apart.append((time.perf_counter() - start) * 1e3)
                steps = [one_run, sequential]
                for step in steps if rep % 2 == 0 else reversed(steps):
                    step()
        finally:
            for d in daemons:
                d.stop()
        ratios = [a / b for a, b in zip(together, apart)]
        self.add("orvctl list, 100 daemons in one run", together, "ms", apart, ratios,
                 "<= 0.15x of 100 runs", statistics.median(ratios) <= 0.15, fmt="{:.0f}")

    # 8. Ended tasks, kept up to the bound: the listings at the bound, and the
    # resident set as 50,000 starts of a script that exits at once go by,
    # which must level off once the bound is reached.
    def ended_tasks(self):
        rows = self.ended_rows
        batch, batches = ENDED_BOUND, 5
        rss_mb = {}
        with self.start_orvd() as orvd:
            time.sleep(0.3)
            rss_mb[0] = orvd.rss_kb() / 1024
            for n in range(1, batches + 1):
                self.tool_run("fill", orvd.port, self.private_key, QUICK, batch)
                self.tool_run("settle", orvd.port, self.private_key, ENDED_BOUND, 300)
                rss_mb[n * batch] = orvd.rss_kb() / 1024
                if n != 1:
                    continue
                listed, status_ms, status_lists_ms, status_ratios = [], [], [], []
                for _ in range(self.reps(7)):
                    listed.append(self.tool_run("list", orvd.port, self.private_key, 15)[0] * 1e3)
                    seconds, list_seconds, _, ratio = self.tool_run(
                        "status", orvd.port, self.private_key, 15)
                    status_ms.append(seconds * 1e3)
                    status_lists_ms.append(list_seconds * 1e3)
                    status_ratios.append(ratio)
                self.add(f"sealed list_mods, {ENDED_BOUND} ended tasks", listed, "ms",
                         target="(information)", fmt="{:.2f}", rows=rows)
                self.add(f"sealed status, {ENDED_BOUND} ended tasks", status_ms, "ms",
                         status_lists_ms, status_ratios, "(information)", fmt="{:.2f}",
                         rows=rows)
            forget_seconds, removed = self.tool_run("forget-all", orvd.port, self.private_key)
        for starts in sorted(rss_mb):
            self.add(f"resident set after {starts} starts", [rss_mb[starts]], "MB",
                     target="(information)", fmt="{:.2f}", rows=rows)
        growth = rss_mb[batches * batch] - rss_mb[2 * batch]
        self.add(f"growth from {2 * batch} to {batches * batch} starts", [growth], "MB",
                 target="<= 1 MB (levels off)", met=growth <= 1, fmt="{:.2f}", rows=rows)
        forgotten = 0
        with open(os.path.join(self.work, "orvd.log")) as log:
            for line in log:
                m = re.search(r"forgot (\d+) ended scripts: more than 10000 had ended", line)
                if m:
                    forgotten += int(m.group(1))
        expected = (batches - 1) * batch
        self.add("ended scripts the bound forgot (log lines)", [forgotten], "",
                 target=f"= {expected}", met=forgotten == expected, fmt="{:.0f}", rows=rows)
        self.add(f"forget of all {int(removed)} ended tasks", [forget_seconds * 1e3], "ms",
                 target="(information)", fmt="{:.2f}", rows=rows)

    def run_all(self):
        print("throughput and latency ...", file=sys.stderr, flush=True)
        with self.start_orvd() as orvd, self.start_bare() as bare:
            self.throughput(orvd, bare)
            print("script cycle ...", file=sys.stderr, flush=True)
            self.script_cycle(orvd)
        print("the socket against TCP ...", file=sys.stderr, flush=True)
        self.socket_against_tcp()
        print("slow clients ...", file=sys.stderr, flush=True)
        self.slow_clients()
        self.start_by_size()
        print("memory and list_mods ...", file=sys.stderr, flush=True)
        self.memory_and_listing()
        print("key generation ...", file=sys.stderr, flush=True)
        self.keygen()
        print("session cipher ...", file=sys.stderr, flush=True)
        self.cipher()
        print("orvctl ...", file=sys.stderr, flush=True)
        with self.start_orvd() as orvd:
            self.orvctl(orvd)
        print("ended tasks ...", file=sys.stderr, flush=True)
        self.ended_tasks()


def run_wrk(args):
    return subprocess.run(["wrk", *args], check=True, capture_output=True, text=True,
                          timeout=120).stdout


def wrk_p50_us(out):
    value, unit = re.search(r"^\s*50%\s+([\d.]+)(us|ms|s)\s*$", out, re.M).groups()
    return float(value) * {"us": 1, "ms": 1e3, "s": 1e6}[unit]


def openssl_speed(size, decrypt):
    """Bytes per second of AES-256-CBC through EVP for one buffer size."""
    cmd = ["openssl", "speed", "-mr", "-seconds", "1", "-bytes", str(size), "-evp", "aes-256-cbc"]
    if decrypt:
        cmd.insert(2, "-decrypt")
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, timeout=60).stdout
    return float(re.search(r"^\+F:\d+:[^:]+:([\d.]+)", out, re.M).group(1))


def spread(values, fmt):
    return f"{fmt.format(min(values))}-{fmt.format(max(values))}" if len(values) > 1 else ""


def cell_value(r):
    med = r["fmt"].format(statistics.median(r["values"]))
    s = spread(r["values"], r["fmt"])
    return f"{med} {r['unit']}" + (f" ({s})" if s else "")


def cell_ref(r):
    if not r["ref"]:
        return "-"
    return f"{r['fmt'].format(statistics.median(r['ref']))} {r['unit']}"


def cell_ratio(r):
    if not r["ratio"]:
        return "-"
    s = spread(r["ratio"], "{:.2f}")
    return f"{statistics.median(r['ratio']):.2f}x" + (f" ({s})" if s else "")


def table(rows):
    lines = ["| figure | median (spread) | reference | ratio (spread) | target | met |",
             "|---|---|---|---|---|---|"]
    for r in rows:
        met = "-" if r["met"] is None else ("yes" if r["met"] else "**no**")
        lines.append(f"| {r['figure']} | {cell_value(r)} | {cell_ref(r)} | {cell_ratio(r)} "
                     f"| {r['target']} | {met} |")
    return "\n".join(lines)


def machine():
    model = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                model = line.split(":", 1)[1].strip()
                break
    return f"{os.cpu_count()} cores (nproc), {model}, Linux {os.uname().release}"


MAIN_BLOCK = ("<!-- bench:begin -->", "<!-- bench:end -->")
ENDED_BLOCK = ("<!-- bench-ended:begin -->", "<!-- bench-ended:end -->")


def record(path, text, block=MAIN_BLOCK):
    """Replaces one generated block of the results file, keeping the notes around it."""
    begin, end = block
    old = open(path).read() if os.path.exists(path) else "# Benchmark results\n"
    if begin not in old or end not in old:
        old = old.rstrip("\n") + f"\n\n{begin}\n{end}\n"
    head, rest = old.split(begin, 1)
    tail = rest.split(end, 1)[1]
    with open(path, "w") as f:
        f.write(f"{head}{begin}\n{text}\n{end}{tail}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--results", help="file whose generated block receives the table")
    parser.add_argument("--quick", action="store_true", help="fewer repetitions, for a smoke run")
    parser.add_argument("--only", choices=["ended", "cycle", "socket", "slow", "throughput"],
                        help="measure only these figures (cycle, socket, slow: printed, not "
                        "recorded)")
    args = parser.parse_args()
    started = time.monotonic()
    work = tempfile.mkdtemp(prefix="orv-bench-")
    try:
        bench = Bench(os.path.abspath(args.build), work, args.quick)
        if args.only == "ended":
            bench.ended_tasks()
        elif args.only == "cycle":
            with bench.start_orvd() as orvd:
                bench.script_cycle(orvd)
            bench.start_by_size()
        elif args.only == "socket":
            bench.socket_against_tcp()
        elif args.only == "slow":
            bench.slow_clients()
        elif args.only == "throughput":
            with bench.start_orvd() as orvd, bench.start_bare() as bare:
                bench.throughput(orvd, bare)
        else:
            bench.run_all()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    now = datetime.datetime.now().strftime("%Y-%m-%d %H:%M")
    took = f"{(time.monotonic() - started) / 60:.1f} min"
    if args.only in ("cycle", "socket", "slow", "throughput"):
        print(table(bench.rows))
        return
    if args.only != "ended":
        text = f"Measured {now} on {machine()}; `make bench` took {took}.\n\n{table(bench.rows)}"
        print(text)
        if args.results:
            record(args.results, text)
    ended = (f"Measured {now} on {machine()}; these figures took {took}.\n\n"
             f"{table(bench.ended_rows)}")
    print(ended)
    if args.results:
        record(args.results, ended, ENDED_BLOCK)


if __name__ == "__main__":
    main()
