#!/usr/bin/python3
"""What the front door holds against requests built to inflate or hoard memory.

On a fresh orvd each (VmHWM is the process's peak): one POST whose gzip body
inflates to 63 MiB, sixteen of them at once, and one whose brotli body
inflates to 1 GiB, each with its answer's status, the peak resident set above
idle and the resident set above idle afterwards; then 3,000 connections that
each send a 250 KiB head that never ends, with a fresh get_key's time during
the attack, the peak above idle, and the resident set above idle once they
have all closed. Last, orvctl exporter with 1,000 slowloris connections open
(a header line every 2 s, no token) against the same exporter idle: the time
of authorised scrapes bounded to 1.5 s (Prometheus's 2 s time-out). Every
process started here is stopped by its pid; everything runs on 127.0.0.1.

Usage: front_door_attacks.py BUILD_DIR [--heads 3000] [--slowloris 1000] [--tool ORV_BENCH]
"""

import argparse
import os
import resource
import selectors
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
import zlib

# Run from bench/, whose scripts share their helpers.
from slow_attacks import free_port, set_up, status_field


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def exchange(port, data, timeout=120):
    """Sends `data` on a fresh connection; the status of the answer, or 0."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        try:
            s.sendall(data)
        except OSError:
            pass
        answer = b""
        try:
            while b"\r\n" not in answer:
                chunk = s.recv(4096)
                if not chunk:
                    break
                answer += chunk
        except OSError:
            pass
    head = answer.split(b"\r\n", 1)[0].split()
    return int(head[1]) if len(head) > 1 and head[1].isdigit() else 0


def get_key_ms(port):
    started = time.perf_counter()
    status = exchange(port, b"GET /api/v1/get_key HTTP/1.1\r\nHost: orvd\r\n"
                            b"Connection: close\r\n\r\n", timeout=20)
    return (time.perf_counter() - started) * 1e3, status


def deflated_zeros(size, wbits):
    compressor = zlib.compressobj(9, zlib.DEFLATED, wbits)
    block = bytes(1 << 20)
    out = [compressor.compress(block) for _ in range(size >> 20)]
    out.append(compressor.flush())
    return b"".join(out)


class Orvd:
    def __init__(self, orvd, work, orvctl, key):
        self.port = free_port()
        self.proc = subprocess.Popen([orvd, "-a", "127.0.0.1", "-p", str(self.port), "-s", "sub",
                                      "-k", "public_key.pem"], cwd=work,
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        ctl = [orvctl, "-k", key, "-p", str(self.port), "list"]
        deadline = time.monotonic() + 20
        while subprocess.run(ctl, capture_output=True).returncode != 0:
            if time.monotonic() > deadline:
                raise RuntimeError("orvd did not answer")
            time.sleep(0.05)
        time.sleep(0.3)
        self.idle_kb = status_field(self.proc.pid, "VmRSS")

    def above_idle_mb(self, field):
        return (status_field(self.proc.pid, field) - self.idle_kb) / 1024

    def settled_mb(self, limit=10.0):
        """The resident set above idle once it has stopped falling (or after `limit`)."""
        deadline = time.monotonic() + limit
        last = self.above_idle_mb("VmRSS")
        while time.monotonic() < deadline:
            time.sleep(1)
            now = self.above_idle_mb("VmRSS")
            if abs(now - last) < 0.1:
                return now
            last = now
        return last

    def stop(self):
        self.proc.send_signal(signal.SIGTERM)
        try:
            return self.proc.wait(20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return self.proc.wait()


def compressed_bodies(new_orvd, rows, gzip_body, brotli_body):
    post = b"POST /api/v1/start HTTP/1.1\r\nHost: orvd\r\nContent-Encoding: %s\r\n" \
           b"Content-Length: %d\r\n\r\n"
    cases = [
        ("gzip of 63 MiB of zeros", b"gzip", gzip_body, 1),
        ("the same, 16 at once", b"gzip", gzip_body, 16),
        ("brotli of 1 GiB of zeros", b"br", brotli_body, 1),
    ]
    for name, coding, body, count in cases:
        daemon = new_orvd()
        request = post % (coding, len(body)) + body
        statuses = []
        threads = [threading.Thread(target=lambda: statuses.append(exchange(daemon.port, request)))
                   for _ in range(count)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        peak = daemon.above_idle_mb("VmHWM")
        after = daemon.settled_mb()
        idle = daemon.idle_kb / 1024
        daemon.stop()
        answered = ", ".join(sorted({str(s) for s in statuses}))
        rows.append((name, f"{count} x {len(body):,} B", answered, idle, peak, after, "-"))
        print(f"{name}: {answered}, idle {idle:.1f} MB, peak +{peak:.1f} MB, "
              f"after +{after:.1f} MB", flush=True)


def endless_heads(new_orvd, rows, count):
    daemon = new_orvd()
    head = b"GET /api/v1/get_iv HTTP/1.1\r\nHost: orvd\r\nX-Pad: " + b"a" * (250 * 1024)
    selector = selectors.DefaultSelector()
    sockets = []
    for _ in range(count):
        s = socket.socket()
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", daemon.port))
        sockets.append(s)
        selector.register(s, selectors.EVENT_WRITE, [0])
    started = time.monotonic()
    pending = count
    while pending and time.monotonic() - started < 60:
        for key, _ in selector.select(timeout=1):
            sent = key.data
            try:
                n = key.fileobj.send(head[sent[0]:sent[0] + 65536])
                sent[0] += n
                done = sent[0] >= len(head)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                done = True
            if done:
                selector.unregister(key.fileobj)
                pending -= 1
    took = time.monotonic() - started
    during_ms, status = get_key_ms(daemon.port)
    peak = daemon.above_idle_mb("VmHWM")
    for s in sockets:
        s.close()
    after = daemon.settled_mb()
    idle = daemon.idle_kb / 1024
    daemon.stop()
    name = f"{count:,} endless heads of 250 KiB"
    rows.append((name, f"{count} x 250 KiB", f"sent in {took:.1f} s", idle, peak, after,
                 f"{during_ms:.1f} ms ({status})"))
    print(f"{name}: sent in {took:.1f} s, get_key {during_ms:.1f} ms ({status}), idle {idle:.1f} "
          f"MB, peak +{peak:.1f} MB, after +{after:.1f} MB", flush=True)


def scrape_ms(port, token):
    started = time.perf_counter()
    result = subprocess.run(
        ["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "-m", "6",
         "-H", f"Authorization: Bearer {token}", "-H", "X-Prometheus-Scrape-Timeout-Seconds: 2",
         f"http://127.0.0.1:{port}/metrics"], capture_output=True, text=True)
    return (time.perf_counter() - started) * 1e3, result.stdout or "none"


def exporter_under_slowloris(orvctl, work, key, daemon, count):
    token = "f00d" * 16
    token_file = os.path.join(work, "exporter.token")
    with open(token_file, "w") as f:
        f.write(token + "\n")
    os.chmod(token_file, 0o600)
    port = free_port()
    exporter = subprocess.Popen([orvctl, "-k", key, "-p", str(daemon.port), "exporter",
                                 "--listen", f"127.0.0.1:{port}", "--token-file", token_file],
                                cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 20
        while scrape_ms(port, token)[1] != "200":
            if time.monotonic() > deadline:
                raise RuntimeError("the exporter did not answer")
            time.sleep(0.1)
        idle = [scrape_ms(port, token) for _ in range(5)]
        slow = []
        for _ in range(count):
            s = socket.create_connection(("127.0.0.1", port))
            s.sendall(b"GET /metrics HTTP/1.1\r\nHost: exporter\r\n")
            slow.append(s)
        stop = threading.Event()

        def trickle():
            while not stop.wait(2):
                for s in slow:
                    try:
                        s.sendall(b"X-Slow: 1\r\n")
                    except OSError:
                        pass
        thread = threading.Thread(target=trickle)
        thread.start()
        time.sleep(3)
        held = fd_count(exporter.pid)
        during = [scrape_ms(port, token) for _ in range(5)]
        stop.set()
        thread.join()
        for s in slow:
            s.close()
        return idle, during, held
    finally:
        exporter.send_signal(signal.SIGTERM)
        try:
            exporter.wait(20)
        except subprocess.TimeoutExpired:
            exporter.kill()
            exporter.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build")
    parser.add_argument("--heads", type=int, default=3000)
    parser.add_argument("--slowloris", type=int, default=1000)
    parser.add_argument("--tool", help="the orv_bench that writes the brotli body "
                        "(default: BUILD_DIR's own)")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    build = os.path.abspath(args.build)
    orvd, orvctl = os.path.join(build, "orvd"), os.path.join(build, "orvctl")
    work = tempfile.mkdtemp(prefix="orv-door-")
    rows = []
    try:
        key = set_up(orvd, work, (("_init", "exit 0"),))
        gzip_body = deflated_zeros(63 << 20, 31)
        tool = args.tool or os.path.join(build, "bench", "orv_bench")
        brotli_body = subprocess.run([tool, "brotli-zeros",
                                      str(1 << 30)], check=True, capture_output=True).stdout

        def new_orvd():
            return Orvd(orvd, work, orvctl, key)

        compressed_bodies(new_orvd, rows, gzip_body, brotli_body)
        endless_heads(new_orvd, rows, args.heads)
        daemon = new_orvd()
        idle, during, held = exporter_under_slowloris(orvctl, work, key, daemon, args.slowloris)
        daemon.stop()
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print("\n| attack | bytes sent | answer | idle RSS | peak above idle | after, above idle "
          "| fresh get_key during it |")
    print("|---|---|---|---|---|---|---|")
    for name, sent, answered, idle_mb, peak, after, during_key in rows:
        print(f"| {name} | {sent} | {answered} | {idle_mb:.1f} MB | {peak:.1f} MB | {after:.1f} MB "
              f"| {during_key} |")
    fmt = lambda runs: ", ".join(f"{ms:.0f} ms ({code})" for ms, code in runs)
    print(f"\nexporter, authorised scrapes bounded to 1.5 s: idle {fmt(idle)}; with "
          f"{args.slowloris:,} slowloris connections open ({held} descriptors held) {fmt(during)}")


if __name__ == "__main__":
    main()
