#!/usr/bin/python3
"""orvctl over SSH against parallel-ssh on one fleet of names.

One sshd on 127.0.0.1 and one orvd behind it; N targets are N distinct names
(t1..tN) that an ssh config sends to that sshd, as the test suite does, and
5 more (u1..u5) go to a loopback port that drops every SYN. Each tool reaches
every target once per run, 32 at a time: `orvctl --ssh tI ... list` and
`parallel-ssh` running one `curl` of get_key per host. Cases:
  cold         N targets, no connection sharing;
  warm         N targets, the config has ControlMaster auto + ControlPersist
               and the masters are up (per target name, ControlPath %n);
  unreachable  N targets + 5 that drop SYNs, ConnectTimeout 2 in the config;
  1000         1,000 targets, no sharing, one run each, peak memory.
Runs of the tools alternate, so that load from elsewhere touches both alike;
the ratios are medians of same-round ratios. --baseline ORVCTL adds another
orvctl (an older build) to every round. --timeline strace's one cold run of
each orvctl and prints where each target's time goes.

Needs root (sshd's privilege separation), /usr/sbin/sshd, parallel-ssh and
curl; skips with a message otherwise. Every process it starts is stopped by
its pid.

Usage: ssh_fleet_bench.py BUILD_DIR [--hosts N] [--runs R] [--baseline ORVCTL]
                          [--big N] [--timeline] [--only CASE,...]
"""

import argparse
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

PARALLEL = 32
UNREACHABLE = 5


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_port(port, limit=20.0):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return True
        except OSError:
            time.sleep(0.05)
    return False


class SynDropper:
    """A loopback port whose accept queue (backlog 0) one connection fills, so
    that the kernel drops every later SYN: a host that is down."""

    def __init__(self):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(0)
        self.port = self.listener.getsockname()[1]
        self.filler = socket.create_connection(("127.0.0.1", self.port))


def rss_of_tree(root):
    """Sum of the resident sets of `root` and its descendants, in bytes."""
    children = {}
    rss = {}
    page = os.sysconf("SC_PAGE_SIZE")
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
            with open(f"/proc/{name}/statm") as f:
                resident = int(f.read().split()[1]) * page
        except OSError:
            continue
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        children.setdefault(ppid, []).append(int(name))
        rss[int(name)] = resident
    total, todo = 0, [root]
    while todo:
        pid = todo.pop()
        total += rss.get(pid, 0)
        todo.extend(children.get(pid, []))
    return total


class Fleet:
    # `sshd_extra`: more lines for sshd_config (the deploy bench's PATH).
    def __init__(self, build, work, sshd_extra=""):
        self.work = work
        self.orvctl = os.path.join(build, "orvctl")
        orvd = os.path.join(build, "orvd")
        self.pids = []
        run = lambda *a: subprocess.run(a, cwd=work, check=True, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        run(orvd, "-g")
        os.chmod(os.path.join(work, "private_key.pem"), 0o600)
        os.makedirs(os.path.join(work, "sub", "_init"))
        with open(os.path.join(work, "sub", "_init", "_run.sh"), "w") as f:
            f.write("#!/bin/bash\nexit 0\n")
        os.chmod(os.path.join(work, "sub", "_init", "_run.sh"), 0o755)
        self.port = free_port()
        self.start([orvd, "-a", "127.0.0.1", "-p", str(self.port), "-s", "sub", "-k",
                    "public_key.pem"], "orvd.log")
        for key in ("host_key", "user_key"):
            run("ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key)
        shutil.copy(os.path.join(work, "user_key.pub"), os.path.join(work, "authorized_keys"))
        self.ssh_port = free_port()
        with open(os.path.join(work, "host_key.pub")) as f:
            host_key = " ".join(f.read().split()[:2])
        with open(os.path.join(work, "known_hosts"), "w") as f:
            f.write(f"[127.0.0.1]:{self.ssh_port} {host_key}\n")
        with open(os.path.join(work, "sshd_config"), "w") as f:
            f.write(f"ListenAddress 127.0.0.1\nPort {self.ssh_port}\nHostKey {work}/host_key\n"
                    f"AuthorizedKeysFile {work}/authorized_keys\nPidFile none\nStrictModes no\n"
                    "UsePAM no\nPermitRootLogin prohibit-password\nPasswordAuthentication no\n"
                    "KbdInteractiveAuthentication no\nAllowTcpForwarding local\n"
                    "X11Forwarding no\nPrintMotd no\nMaxStartups 1000\nMaxSessions 1000\n"
                    "LogLevel ERROR\n"
                    # A remote command runs through the login shell, which
                    # reads ~/.bashrc under sshd; this machine's own takes
                    # seconds and would weigh on parallel-ssh only.
                    f"SetEnv HOME={work}{sshd_extra}\n")
        os.makedirs("/run/sshd", exist_ok=True)
        self.start(["/usr/sbin/sshd", "-D", "-e", "-f", f"{work}/sshd_config"], "sshd.log")
        if not wait_port(self.port) or not wait_port(self.ssh_port):
            raise RuntimeError("orvd or sshd did not start")
        self.dropper = SynDropper()

    def start(self, argv, log):
        with open(os.path.join(self.work, log), "w") as out:
            proc = subprocess.Popen(argv, cwd=self.work, stdout=out, stderr=subprocess.STDOUT,
                                    stdin=subprocess.DEVNULL)
        self.pids.append(proc)

    def config(self, name, sharing=False, connect_timeout=None):
        path = os.path.join(self.work, name + ".ssh_config")
        with open(path, "w") as f:
            f.write(f"Host u*\n  HostName 127.0.0.1\n  Port {self.dropper.port}\n")
            f.write(f"Host *\n  HostName 127.0.0.1\n  Port {self.ssh_port}\n"
                    f"  IdentityFile {self.work}/user_key\n  IdentitiesOnly yes\n"
                    f"  IdentityAgent none\n  UserKnownHostsFile {self.work}/known_hosts\n"
                    "  StrictHostKeyChecking yes\n  BatchMode yes\n  LogLevel ERROR\n")
            if connect_timeout:
                f.write(f"  ConnectTimeout {connect_timeout}\n")
            if sharing:
                f.write(f"  ControlMaster auto\n  ControlPath {self.work}/cm-%n\n"
                        "  ControlPersist 600\n")
        return path

    def hosts_file(self, hosts):
        path = os.path.join(self.work, f"hosts-{len(hosts)}")
        with open(path, "w") as f:
            f.write("".join(h + "\n" for h in hosts))
        return path

    def orvctl_run(self, orvctl, config, hosts, extra_ssh="", given_timeout=False):
        argv = [orvctl, "-k", "private_key.pem", "-p", str(self.port), "--ssh-command",
                f"ssh -F {config}{extra_ssh}"]
        if given_timeout:  # no ssh -G per host
            argv += ["--connect-timeout", "30"]
        for h in hosts:
            argv += ["--ssh", h]
        argv.append("list")
        return argv

    def pssh_run(self, config, hosts):
        return ["parallel-ssh", "-h", self.hosts_file(hosts), "-p", str(PARALLEL), "-t", "0",
                "-x", f"-F {config}",
                f"curl -sf -o /dev/null http://127.0.0.1:{self.port}/api/v1/get_key"]

    def stop(self):
        for proc in self.pids:
            proc.terminate()
        for proc in self.pids:
            try:
                proc.wait(10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()

    def end_masters(self):
        """Ends the ControlPersist masters of this fleet, by pid."""
        for name in os.listdir("/proc"):
            if not name.isdigit():
                continue
            try:
                with open(f"/proc/{name}/cmdline", "rb") as f:
                    cmd = f.read().split(b"\0")
            except OSError:
                continue
            if cmd and cmd[0].endswith(b"ssh") and any(self.work.encode() in w for w in cmd):
                try:
                    os.kill(int(name), signal.SIGTERM)
                except OSError:
                    pass


def measure(argv, cwd, sample_memory=False):
    """Wall seconds, client CPU seconds, reached count, peak tree RSS."""
    before = os.times()
    start = time.monotonic()
    proc = subprocess.Popen(argv, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            stdin=subprocess.DEVNULL)
    peak = [0]
    done = threading.Event()

    def sampler():
        while not done.wait(0.2):
            peak[0] = max(peak[0], rss_of_tree(proc.pid))

    thread = threading.Thread(target=sampler) if sample_memory else None
    if thread:
        thread.start()
    out, err = proc.communicate()
    wall = time.monotonic() - start
    done.set()
    if thread:
        thread.join()
    after = os.times()
    cpu = (after.children_user - before.children_user) + (after.children_system -
                                                          before.children_system)
    text = out.decode(errors="replace") + err.decode(errors="replace")
    if argv[0].startswith("parallel-"):
        reached = text.count("[SUCCESS]")
    else:
        m = re.search(r"(\d+) done", text)
        reached = int(m.group(1)) if m else (1 if proc.returncode == 0 else 0)
    return wall, cpu, reached, peak[0]


def orvctl_peak_rss_kb(argv, cwd):
    """orvctl's own peak resident set, from GNU time."""
    r = subprocess.run(["/usr/bin/time", "-f", "%M", *argv], cwd=cwd, stdout=subprocess.DEVNULL,
                       stderr=subprocess.PIPE, stdin=subprocess.DEVNULL)
    return int(r.stderr.decode().strip().splitlines()[-1])


def median(values):
    return statistics.median(values)


def run_case(fleet, title, tools, runs, sample_memory=False):
    """tools: [(label, argv)], alternated within each round."""
    results = {label: [] for label, _ in tools}
    for _ in range(runs):
        for label, argv in tools:
            results[label].append(measure(argv, fleet.work, sample_memory))
    ref = "parallel-ssh"
    print(f"\n{title}")
    for label, _ in tools:
        rows = results[label]
        walls = [r[0] for r in rows]
        line = (f"  {label:<14}\n  {'':<14} {median(walls):7.2f} s (min {min(walls):.2f}, max "
                f"{max(walls):.2f})  cpu {median([r[1] for r in rows]):6.2f} s  reached "
                + "/".join(str(r[2]) for r in rows))
        if label != ref and ref in results:
            ratios = [a[0] / b[0] for a, b in zip(rows, results[ref])]
            line += f"  ratio to parallel-ssh {median(ratios):.2f}"
        if sample_memory:
            line += f"  client tree peak {max(r[3] for r in rows) / 1e6:.0f} MB"
        print(line, flush=True)
    return results


TRACED = "execve,clone,clone3,connect,recvfrom,wait4,waitid,exit_group,write"


def timeline(fleet, label, orvctl, config, hosts):
    """One strace'd run: per target, seconds from orvctl's start to ssh started,
    authenticated, first byte, result, ssh ended and reaped."""
    trace = os.path.join(fleet.work, f"trace-{label}")
    argv = fleet.orvctl_run(orvctl, config, hosts, " -o LogLevel=VERBOSE")
    subprocess.run(["strace", "-f", "-ttt", "-qq", "--seccomp-bpf", "-s", "300", "-e",
                    f"trace={TRACED}", "-e", "signal=none", "-o", trace, *argv],
                   cwd=fleet.work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    line_re = re.compile(r"^(\d+)\s+(\d+\.\d+)\s+(.*)$")
    parent = {}  # pid/tid -> the thread that created it
    target_of_pid = {}
    settings_pid = {}  # target -> its ssh -G
    ssh_start, ended, reaped, authed = {}, {}, {}, {}
    connects = {}  # worker thread -> [[connect, first byte, last byte], ...]
    pending = {}
    t0 = None
    with open(trace) as f:
        for raw in f:
            m = line_re.match(raw)
            if not m:
                continue
            pid, ts, rest = int(m.group(1)), float(m.group(2)), m.group(3)
            t0 = ts if t0 is None else t0
            if rest.endswith("<unfinished ...>"):
                pending[pid] = rest
                continue
            if rest.startswith("<..."):
                name = rest.split()[1]
                head = pending.pop(pid, "")
                rest = head.replace("<unfinished ...>", "") + rest.split("resumed>", 1)[-1]
            ret = rest.rsplit("= ", 1)[-1].split()[0] if "= " in rest else ""
            if rest.startswith(("clone(", "clone3(")) and ret.isdigit():
                parent[int(ret)] = pid
            elif rest.startswith("execve(") and '"ssh"' in rest and ret == "0":
                args = re.findall(r'"((?:[^"\\]|\\.)*)"', rest.split("[", 1)[1].split("]", 1)[0])
                if "-G" in args:
                    settings_pid[args[-1]] = pid
                    ssh_start[pid] = ts
                    continue
                target_of_pid[pid] = args[-1]
                ssh_start[pid] = ts
            elif rest.startswith("write(2,") and "Authenticated to" in rest:
                authed.setdefault(pid, ts)
            elif rest.startswith("connect(") and "sun_path=" in rest:
                # A worker thread serves several targets in turn: each connect
                # starts the bytes of another one.
                connects.setdefault(pid, []).append([ts, None, None])
            elif rest.startswith("recvfrom(") and ret.isdigit() and int(ret) > 0:
                if connects.get(pid):
                    segment = connects[pid][-1]
                    segment[1] = segment[1] or ts
                    segment[2] = ts
            elif rest.startswith("+++ exited") or rest.startswith("exit_group("):
                ended.setdefault(pid, ts)
            elif rest.startswith(("wait4(", "waitid(")):
                m2 = re.search(r"wait4\((\d+)", rest) or re.search(r"P_PID, (\d+)", rest)
                if m2 and ret.lstrip("-").isdigit() and int(ret) >= 0 and "WNOWAIT" not in rest:
                    reaped.setdefault(int(m2.group(1)), ts)
    rows = []
    for pid, target in target_of_pid.items():
        maker = parent.get(pid)
        worker = maker if maker in connects else parent.get(maker)
        # This target's connection: the worker's connect nearest its ssh's start.
        segment = min(connects.get(worker, [[0, None, None]]),
                      key=lambda c: abs(c[0] - ssh_start[pid]))
        asked = settings_pid.get(target)
        row = [ssh_start.get(asked), reaped.get(asked), ssh_start.get(pid), authed.get(pid),
               segment[1], segment[2], ended.get(pid), reaped.get(pid)]
        rows.append((target, [None if v is None else v - t0 for v in row]))
    end = None
    with open(trace) as f:
        lines = f.read().splitlines()
    if lines:
        end = float(lines[-1].split()[1]) - t0
    return rows, end


def print_timeline(label, rows, end):
    names = ["ssh -G started", "ssh -G reaped", "ssh started", "authenticated", "first byte",
             "result", "ssh ended", "reaped"]
    print(f"\n  timeline of {label} (s from orvctl's start; medians, min-max over targets;"
          f" orvctl ended at {end:.2f} s)")
    for i, name in enumerate(names):
        values = [r[1][i] for r in rows if r[1][i] is not None]
        if values:
            print(f"    {name:<14} {median(values):6.2f}  ({min(values):.2f}-{max(values):.2f})")
    spans = [("ssh -G", 0, 1), ("ssh -G reaped -> ssh started", 1, 2),
             ("start -> authenticated", 2, 3), ("authenticated -> first byte", 3, 4),
             ("first byte -> result", 4, 5), ("result -> ssh ended", 5, 6),
             ("ssh ended -> reaped", 6, 7)]
    for name, a, b in spans:
        values = [r[1][b] - r[1][a] for r in rows if r[1][a] is not None and r[1][b] is not None]
        if values:
            print(f"    {name:<28} median {median(values) * 1000:7.1f} ms, max "
                  f"{max(values) * 1000:7.1f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--hosts", type=int, default=100)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--big", type=int, default=1000)
    parser.add_argument("--baseline")
    parser.add_argument("--timeline", action="store_true")
    parser.add_argument("--only", default="cold,warm,unreachable,big")
    args = parser.parse_args()
    missing = [p for p in ("parallel-ssh", "curl", "ssh", "strace" if args.timeline else "ssh")
               if shutil.which(p) is None]
    if os.geteuid() != 0 or not os.access("/usr/sbin/sshd", os.X_OK) or missing:
        print("ssh fleet bench skipped: needs root, /usr/sbin/sshd and " + ", ".join(missing or
              ["parallel-ssh"]) + " (scripts/install-deps bench)")
        return 0
    cases = args.only.split(",")
    build = os.path.abspath(args.build)
    work = tempfile.mkdtemp(prefix="orv-ssh-bench-")
    fleet = None
    try:
        fleet = Fleet(build, work)
        hosts = [f"t{i}" for i in range(1, args.hosts + 1)]
        orvctls = [("orvctl", fleet.orvctl)]
        if args.baseline:
            orvctls.append(("orvctl (old)", os.path.abspath(args.baseline)))
        print(f"ssh fleet: {args.hosts} targets, {PARALLEL} at a time, {args.runs} runs, "
              f"{os.cpu_count()} cores, load {os.getloadavg()[0]:.1f} at the start")
        cold = fleet.config("cold")
        if "cold" in cases:
            run_case(fleet, f"cold: {args.hosts} hosts, no connection sharing",
                     [(l, fleet.orvctl_run(o, cold, hosts)) for l, o in orvctls] +
                     [("orvctl, given --connect-timeout (no ssh -G)",
                       fleet.orvctl_run(fleet.orvctl, cold, hosts, given_timeout=True))] +
                     [("parallel-ssh", fleet.pssh_run(cold, hosts))], args.runs)
        if "warm" in cases:
            warm = fleet.config("warm", sharing=True)
            subprocess.run(fleet.pssh_run(warm, hosts), cwd=work, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            run_case(fleet, f"warm: {args.hosts} hosts, ControlMaster auto + ControlPersist, "
                     "masters up",
                     [(l, fleet.orvctl_run(o, warm, hosts)) for l, o in orvctls] +
                     [("parallel-ssh", fleet.pssh_run(warm, hosts))], args.runs)
            fleet.end_masters()
        if "unreachable" in cases:
            down = fleet.config("down", connect_timeout=2)
            more = hosts + [f"u{i}" for i in range(1, UNREACHABLE + 1)]
            run_case(fleet, f"unreachable: {args.hosts} hosts + {UNREACHABLE} dropping SYNs, "
                     "ConnectTimeout 2 in the ssh config",
                     [(l, fleet.orvctl_run(o, down, more)) for l, o in orvctls] +
                     [("parallel-ssh", fleet.pssh_run(down, more))], args.runs)
        if "big" in cases:
            big = [f"t{i}" for i in range(1, args.big + 1)]
            run_case(fleet, f"{args.big} hosts, no sharing, one run",
                     [(l, fleet.orvctl_run(o, cold, big)) for l, o in orvctls] +
                     [("parallel-ssh", fleet.pssh_run(cold, big))], 1, sample_memory=True)
            for label, orvctl in orvctls:
                kb = orvctl_peak_rss_kb(fleet.orvctl_run(orvctl, cold, big), work)
                print(f"  {label} process alone: peak RSS {kb / 1024:.1f} MB")
        if args.timeline:
            for label, orvctl in orvctls:
                rows, end = timeline(fleet, label.replace(" ", ""), orvctl, cold, hosts)
                print_timeline(label, rows, end)
        # What asking ssh for a host's settings costs, per distinct host.
        start = time.monotonic()
        for h in hosts[:50]:
            subprocess.run(["ssh", "-F", cold, "-G", h], stdout=subprocess.DEVNULL)
        print(f"\nssh -G: {(time.monotonic() - start) / 50 * 1000:.1f} ms per host")
    finally:
        if fleet:
            fleet.end_masters()
            fleet.stop()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
