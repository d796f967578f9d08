#!/usr/bin/env bash
# orvctl's speed, against daemons on loopback in a temporary directory:
#   1. `orvctl list` against one local daemon, as a multiple of the
#      whole-process time of `openssl version`, the floor of any program that
#      loads OpenSSL (target: at most 1.6x); /bin/true for information;
#   2. `orvctl list` over 100 daemons in one run, as a fraction of 100
#      sequential one-daemon runs (target: at most 0.15x).
# Usage: bench/orvctl_bench.sh [BUILD_DIR] [RUNS]   (defaults: build, 300)
# Every daemon it starts is stopped by pid on exit.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
runs=${2:-300}
daemons=100
orvd=$build/orvd
orvctl=$build/orvctl

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

cd "$work"
"$orvd" -g >/dev/null
mkdir -p sub/_init
printf '#!/bin/bash\nexit 0\n' >sub/_init/_run.sh
chmod 755 sub/_init/_run.sh

accepts() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

# Ports from a range the kernel does not hand out for outgoing connections.
ports=()
port=$((20000 + RANDOM % 5000))
while ((${#ports[@]} < daemons)); do
  port=$((port + 1))
  accepts "$port" && continue
  "$orvd" -a 127.0.0.1 -p "$port" -s sub -k public_key.pem >/dev/null 2>&1 &
  pids+=($!)
  ports+=("$port")
done
for port in "${ports[@]}"; do
  for ((i = 0; i < 200; i++)); do accepts "$port" && break; sleep 0.05; done
  accepts "$port" || { echo "orvd on port $port did not start" >&2; exit 1; }
done

now_ns() { date +%s%N; }
# Mean wall time of one run in microseconds, over $runs runs. xargs starts
# each run: a bash loop would add its own fork cost (over 1 ms) to every run,
# which flatters any ratio to a short reference.
mean_us() {
  local start end
  start=$(now_ns)
  seq "$runs" | xargs -I{} "$@" >/dev/null
  end=$(now_ns)
  echo $(((end - start) / runs / 1000))
}

"$orvctl" -p "${ports[0]}" list >/dev/null  # warm the page cache
# Interleaved rounds, so that load from elsewhere touches both alike.
true_us=0
openssl_us=0
list_us=0
for round in 1 2 3; do
  true_us=$((true_us + $(mean_us /bin/true)))
  openssl_us=$((openssl_us + $(mean_us openssl version)))
  list_us=$((list_us + $(mean_us "$orvctl" -p "${ports[0]}" list)))
done
true_us=$((true_us / 3))
openssl_us=$((openssl_us / 3))
list_us=$((list_us / 3))
echo "one daemon: orvctl list ${list_us} us, openssl version ${openssl_us} us," \
  "ratio $(awk "BEGIN { printf \"%.2f\", $list_us / $openssl_us }") (target <= 1.6);" \
  "/bin/true ${true_us} us"

hosts=()
for port in "${ports[@]}"; do hosts+=(-H "127.0.0.1:$port"); done
sequential_start=$(now_ns)
printf '%s\n' "${ports[@]}" | xargs -I{} "$orvctl" -p {} list >/dev/null
sequential_ms=$((($(now_ns) - sequential_start) / 1000000))
best_ms=
for round in 1 2 3 4 5; do
  start=$(now_ns)
  "$orvctl" "${hosts[@]}" list >/dev/null
  ms=$((($(now_ns) - start) / 1000000))
  [[ -z $best_ms || $ms -lt $best_ms ]] && best_ms=$ms
done
echo "$daemons daemons: sequential ${sequential_ms} ms, one run ${best_ms} ms," \
  "ratio $(awk "BEGIN { printf \"%.3f\", $best_ms / $sequential_ms }") (target <= 0.15)"
