#!/usr/bin/python3
"""slowhttptest's attacks against a fresh orvd each, with the operator's view.

For each attack and each connection count: a fresh daemon on a loopback
port, slowhttptest against it for a bounded time, and, while it runs, twenty
fresh get_key requests (the slowest is reported), an orvctl start, list and
kill, and the daemon's descriptors, threads and resident set above idle; then
SIGTERM during the attack, and how long the daemon took to end. Everything
runs on 127.0.0.1 with bounded counts and durations; every process started
here is stopped by its pid.

Usage: slow_attacks.py BUILD_DIR [--connections 1000,4000] [--seconds 15]
"""

import argparse
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def get_key_ms(port):
    started = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=20) as s:
        s.sendall(b"GET /api/v1/get_key HTTP/1.1\r\nHost: orvd\r\nConnection: close\r\n\r\n")
        while s.recv(65536):
            pass
    return (time.perf_counter() - started) * 1e3


def status_field(pid, name):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(name + ":"):
                return int(line.split()[1])
    return 0


def set_up(orvd, work, modules):
    """A key pair and a subsystem directory of `modules` (name, script body) in
    `work`; the private key's path."""
    subprocess.run([orvd, "-g"], cwd=work, check=True, stdout=subprocess.DEVNULL)
    for module, body in modules:
        os.makedirs(os.path.join(work, "sub", module))
        path = os.path.join(work, "sub", module, "_run.sh")
        with open(path, "w") as f:
            f.write(f"#!/bin/bash\n{body}\n")
        os.chmod(path, 0o755)
    return os.path.join(work, "private_key.pem")


def attacks(port):
    url = f"http://127.0.0.1:{port}"
    return [
        ("slowloris, a header every 2 s", ["-H", "-i", "2", "-u", url + "/api/v1/get_key"]),
        ("slowloris, a header every 10 s", ["-H", "-i", "10", "-u", url + "/api/v1/get_key"]),
        ("slow body, 8 KiB declared",
         ["-B", "-i", "2", "-s", "8192", "-t", "POST", "-u", url + "/api/v1/start"]),
        ("slow body, 1 MiB declared",
         ["-B", "-i", "2", "-s", "1048576", "-t", "POST", "-u", url + "/api/v1/start"]),
        ("slow read of get_key",
         ["-X", "-w", "1", "-y", "16", "-n", "2", "-z", "1", "-k", "3",
          "-u", url + "/api/v1/get_key"]),
        ("slow read of list_mods",
         ["-X", "-w", "1", "-y", "16", "-n", "2", "-z", "1", "-k", "3",
          "-u", url + "/api/v1/list_mods"]),
        ("2,000 ranges", ["-R", "-a", "10", "-b", "2000", "-u", url + "/api/v1/get_key"]),
    ]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--connections", default="1000,4000")
    parser.add_argument("--seconds", type=int, default=15)
    args = parser.parse_args()
    orvd = os.path.join(os.path.abspath(args.build), "orvd")
    orvctl = os.path.join(os.path.abspath(args.build), "orvctl")
    work = tempfile.mkdtemp(prefix="orv-slow-")
    rows = []
    try:
        key = set_up(orvd, work, (("_init", "exit 0"), ("job", "exec sleep 3600")))
        for count in [int(c) for c in args.connections.split(",")]:
            for index in range(len(attacks(0))):
                port = free_port()
                daemon = subprocess.Popen([orvd, "-a", "127.0.0.1", "-p", str(port), "-s", "sub",
                                           "-k", "public_key.pem"], cwd=work,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                ctl = [orvctl, "-k", key, "-p", str(port)]
                deadline = time.monotonic() + 20
                while subprocess.run(ctl + ["list"], capture_output=True).returncode != 0:
                    if time.monotonic() > deadline:
                        raise RuntimeError("orvd did not answer")
                    time.sleep(0.05)
                name, options = attacks(port)[index]
                if "list_mods" in name:
                    for _ in range(300):
                        subprocess.run(ctl + ["start", "job"], capture_output=True, check=True)
                idle_rss = status_field(daemon.pid, "VmRSS")
                attack = subprocess.Popen(["slowhttptest", "-c", str(count), "-r", "1000", "-l",
                                           str(args.seconds)] + options,
                                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(5)
                fds = len(os.listdir(f"/proc/{daemon.pid}/fd"))
                threads = status_field(daemon.pid, "Threads")
                rss = (status_field(daemon.pid, "VmRSS") - idle_rss) / 1024
                slowest = max(get_key_ms(port) for _ in range(20))
                ok = all(subprocess.run(ctl + words, capture_output=True).returncode == 0
                         for words in (["start", "job"], ["list"]))
                listed = subprocess.run(ctl + ["--json", "list"], capture_output=True, text=True)
                pid = listed.stdout.split('"pid": ')[-1].split(",")[0] if ok else ""
                ok = ok and pid.strip().isdigit() and subprocess.run(
                    ctl + ["kill", pid.strip()], capture_output=True).returncode == 0
                time.sleep(2)
                signalled = time.monotonic()
                daemon.send_signal(signal.SIGTERM)
                try:
                    status = daemon.wait(10)
                except subprocess.TimeoutExpired:
                    daemon.kill()
                    status = daemon.wait()
                took = time.monotonic() - signalled
                attack.kill()
                attack.wait()
                rows.append((name, count, slowest, ok, fds, threads, rss, status, took))
                print(f"{name}, {count}: slowest get_key {slowest:.1f} ms, orvctl "
                      f"{'ok' if ok else 'FAILED'}, {fds} fds, {threads} threads, "
                      f"RSS +{rss:.1f} MB, SIGTERM: exit {status} in {took:.2f} s", flush=True)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n| attack | connections | slowest of 20 fresh get_key | orvctl start/list/kill "
          "| fds | threads | RSS above idle | SIGTERM during it |")
    print("|---|---|---|---|---|---|---|---|")
    for name, count, slowest, ok, fds, threads, rss, status, took in rows:
        print(f"| {name} | {count:,} | {slowest:.1f} ms | {'ok' if ok else 'FAILED'} | {fds} "
              f"| {threads} | {rss:.1f} MB | exit {status} in {took:.2f} s |")


if __name__ == "__main__":
    main()
