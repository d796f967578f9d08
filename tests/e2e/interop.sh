#!/usr/bin/env bash
# Proves orvd's wire format with tools we did not write: curl for HTTP,
# openssl for RSA-OAEP and AES-256-CBC, xxd for the hex layers.
# Usage: interop.sh PATH_TO_ORVD
set -u

orvd=$(realpath "${1:?usage: interop.sh PATH_TO_ORVD}")
for tool in curl openssl xxd perl; do
  command -v "$tool" >/dev/null || { echo "FAIL: $tool is not installed"; exit 1; }
done

work=$(mktemp -d)
daemon_pid=""
job_pids=()

cleanup() {
  if [[ -n "$daemon_pid" ]] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -KILL "$daemon_pid" 2>/dev/null
    wait "$daemon_pid" 2>/dev/null
  fi
  # A daemon killed outright leaves its scripts behind.
  for pid in "${job_pids[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}
die() {
  echo "FAIL: $*"
  [[ -f "$work/orvd.log" ]] && { echo "--- orvd output:"; cat "$work/orvd.log"; }
  exit 1
}

now_ms() { date +%s%3N; }

# Polls "$@" every 50 ms until it succeeds or 10 s have passed.
wait_until() {
  local deadline=$(($(now_ms) + 10000))
  until "$@"; do
    (($(now_ms) < deadline)) || return 1
    sleep 0.05
  done
}

free_port() {
  perl -MIO::Socket::INET -e \
    'print IO::Socket::INET->new(Listen => 1, LocalAddr => "127.0.0.1", LocalPort => 0)->sockport'
}

cd "$work" || exit 1

# --- key pair and subsystem ------------------------------------------------
"$orvd" -g || die "orvd -g exited with $?"
[[ -s private_key.pem && -s public_key.pem ]] || die "orvd -g did not write both key files"

sub="$work/sys"
mkdir -p "$sub/_init" "$sub/job"
printf '#!/bin/sh\nexit 0\n' >"$sub/_init/_run.sh"
printf 'echo $$ > "%s/job.pid.tmp" && mv "%s/job.pid.tmp" "%s/job.pid"\nexec sleep 300\n' \
  "$work" "$work" "$work" >"$sub/job/_run.sh"
chmod 755 "$sub/_init/_run.sh" "$sub/job/_run.sh"

# --- daemon ------------------------------------------------------------------
port=$(free_port)
[[ "$port" =~ ^[0-9]+$ ]] || die "no free port found"
base="http://127.0.0.1:$port/api/v1"
"$orvd" -a 127.0.0.1 -p "$port" -s "$sub" -k public_key.pem >"$work/orvd.log" 2>&1 &
daemon_pid=$!

answers() { kill -0 "$daemon_pid" 2>/dev/null && curl -sf -o /dev/null "$base/get_key"; }
wait_until answers || die "orvd did not answer get_key on port $port within 10 s"

# --- session key hand-out ----------------------------------------------------
for route in get_key get_iv; do
  curl -sf "$base/$route" >"$work/$route.hex" || die "GET $route failed"
  grep -Eqx '[0-9a-f]{512}' "$work/$route.hex" ||
    die "$route is not 512 lower-case hex digits: '$(cat "$work/$route.hex")'"
done
open_handout() {
  xxd -r -p "$work/$1.hex" |
    openssl pkeyutl -decrypt -inkey private_key.pem -pkeyopt rsa_padding_mode:oaep \
      -pkeyopt rsa_oaep_md:sha1 -pkeyopt rsa_mgf1_md:sha1
}
key=$(open_handout get_key) || die "get_key does not open with RSA-OAEP(SHA-1) under our key"
iv=$(open_handout get_iv) || die "get_iv does not open with RSA-OAEP(SHA-1) under our key"
[[ "$key" =~ ^[0-9a-f]{64}$ ]] || die "get_key decrypts to '$key', not 64 hex digits"
[[ "$iv" =~ ^[0-9a-f]{32}$ ]] || die "get_iv decrypts to '$iv', not 32 hex digits"
[[ "$(curl -sf "$base/get_key")" == "$(cat "$work/get_key.hex")" ]] ||
  fail "get_key answered a different text the second time"

# A Range is ignored: the whole key with 200, never a part with 206.
code=$(curl -s -r 0-9 -o "$work/ranged" -w '%{http_code}' "$base/get_key")
[[ "$code" == 200 ]] && cmp -s "$work/ranged" "$work/get_key.hex" ||
  fail "get_key with a Range answered $code '$(cat "$work/ranged")'"

# A second daemon on the same port does not share it: it ends with status 2
# and says why, and the first keeps answering.
timeout 10 "$orvd" -a 127.0.0.1 -p "$port" -s "$sub" -k public_key.pem >"$work/second.log" 2>&1
status=$?
[[ "$status" == 2 ]] || fail "a second orvd on port $port exited with $status, not 2"
grep -q 'Address already in use' "$work/second.log" ||
  fail "the second orvd did not say why: '$(cat "$work/second.log")'"
[[ "$(curl -sf "$base/get_key")" == "$(cat "$work/get_key.hex")" ]] ||
  fail "get_key after the second orvd is not the first daemon's key"

# --- envelopes ---------------------------------------------------------------
seal() { printf '%s' "$1" | openssl enc -aes-256-cbc -K "$key" -iv "$iv" | xxd -p | tr -d '\n'; }
# Opens a sealed hex body into a file, so that trailing line feeds survive.
open_to() { xxd -r -p | openssl enc -d -aes-256-cbc -K "$key" -iv "$iv" >"$1"; }

# POSTs $2 to route $1; sets $code and $body.
post() {
  code=$(curl -s -o "$work/body" -w '%{http_code}' -H 'Content-Type: text/plain' --data-binary "$2" "$base/$1")
  body=$(cat "$work/body")
}
expect_ok() {
  post "$1" "$2"
  [[ "$code" == 200 && "$body" == OK ]] || fail "$3: expected 200 OK, got $code '$body'"
}

# Reads list_mods into $work/list (plain text); fails on a non-200 answer.
list_mods() {
  code=$(curl -s -o "$work/list.hex" -w '%{http_code}' "$base/list_mods")
  [[ "$code" == 200 ]] || { fail "list_mods answered $code"; return 1; }
  open_to "$work/list" <"$work/list.hex" || { fail "list_mods body does not decrypt"; return 1; }
}

has_pid_file() { [[ -s "$work/job.pid" ]]; }
# An unreaped child still has its /proc entry: gone means reaped as well.
is_gone() { [[ ! -e "/proc/$1" ]]; }
process_state() { cut -d' ' -f3 "/proc/$1/stat" 2>/dev/null; }

# Kills $1 through the kill route with hex body converted by $2 (cat or an upper-caser).
kill_job() {
  expect_ok kill "$(seal "{\"pid\":$1}" | $2)" "kill $1"
  if wait_until is_gone "$1"; then
    job_pids=()
  else
    fail "process $1 is not gone after kill (state $(process_state "$1"))"
  fi
}
to_upper() { tr a-f A-F; }

# --- start, list, kill ---------------------------------------------------------
if list_mods && [[ -s "$work/list" ]]; then
  fail "list_mods is not empty before any start: '$(cat "$work/list")'"
fi

expect_ok start "$(seal '{"module":"job"}')" "start job"
wait_until has_pid_file || die "the job script did not write its pid"
job_pid=$(cat "$work/job.pid")
job_pids+=("$job_pid")

if list_mods; then
  printf '%s bash %s/job/_run.sh 1>/dev/null\n' "$job_pid" "$sub" >"$work/list.expected"
  cmp -s "$work/list" "$work/list.expected" ||
    fail "list_mods gave '$(cat "$work/list")', expected '$(cat "$work/list.expected")'"
fi

code=$(curl -s -o "$work/procs.hex" -w '%{http_code}' "$base/get_list")
if [[ "$code" != 200 ]]; then
  fail "get_list answered $code"
elif ! open_to "$work/procs" <"$work/procs.hex"; then
  fail "get_list body does not decrypt"
elif ! grep -qE "^[0-9]+"$'\t'"(Alive|Dead)"$'\t'"$sub/_init/_run.sh" "$work/procs"; then
  fail "get_list does not show the _init script: '$(cat "$work/procs")'"
fi

kill_job "$job_pid" cat
[[ "$(curl -s "$base/list_mods")" == "$(seal '')" ]] ||
  fail "list_mods after kill is not the encryption of the empty text"

# --- hex details -------------------------------------------------------------
rm -f "$work/job.pid"
upper=$(seal '{"module":"job"}' | to_upper)
expect_ok start "$upper" "start with an upper-case hex body"
if wait_until has_pid_file; then
  job_pid=$(cat "$work/job.pid")
  job_pids+=("$job_pid")
  kill_job "$job_pid" to_upper
else
  fail "the upper-case start did not run the job script"
fi

post start "zz"
[[ "$code" == 400 && "$body" == '无效的十六进制字符：z' ]] ||
  fail "a non-hex start body gave $code '$body'"
post start "$(seal '{"module":"job"}')
"
[[ "$code" == 400 && "$body" == '十六进制字符串长度必须为偶数' ]] ||
  fail "a start body with a trailing line feed gave $code '$body'"

# --- shutdown ----------------------------------------------------------------
# kill -0 still succeeds on an unreaped child, so look at its state instead.
has_exited() { is_gone "$1" || [[ "$(process_state "$1")" == Z ]]; }
kill -TERM "$daemon_pid"
if wait_until has_exited "$daemon_pid"; then
  wait "$daemon_pid"
  status=$?
  daemon_pid=""
  [[ "$status" == 0 ]] || fail "orvd exited with status $status after SIGTERM"
else
  fail "orvd did not exit within 10 s of SIGTERM"
fi

if ((failures > 0)); then
  echo "--- orvd output:"
  cat "$work/orvd.log"
  echo "$failures check(s) failed"
  exit 1
fi
echo "interop: all checks passed"
