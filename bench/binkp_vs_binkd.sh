#!/usr/bin/env bash
# BinkP throughput on 127.0.0.1, ours against binkd, with real files on disk:
# one 200 MB file and 2000 files of 10 kB, sent by the calling side to the
# answering side. In the same run:
#   binkd -> binkd   with binkd's default 4096-byte data frames and with
#                    oblksize 32767 (the fair baseline: we send 32767-byte frames)
#   ours  -> binkd   our Dial sending to binkd answering
#   binkd -> ours    binkd calling and sending to our Answer
#   ours  -> ours    our Dial sending to our Answer
# Each figure is the calling process's wall time from start to exit (binkd's
# one-shot poll, or our bench binary's "dial" mode, which starts timing just
# before it connects). Prints a table with each rate as a ratio to binkd ->
# binkd at oblksize 32767.
#   bench/binkp_vs_binkd.sh [runs]     (rounds over all cases, default 3; each case's best is kept)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-3}

command -v binkd >/dev/null || { echo "binkd not installed"; exit 1; }
cmake --preset release >/dev/null
cmake --build --preset release --target binkp_bench -j2 >/dev/null
ours=$PWD/build/release/bench/binkp_bench

root=$(mktemp -d /tmp/binkp-vs-binkd.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$root"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

wait_listen() {  # port
  for _ in $(seq 1 200); do
    ss -ltn "sport = :$1" | grep -q LISTEN && return 0
    sleep 0.05
  done
  echo "nothing listens on $1" >&2
  return 1
}

now() { date +%s.%N; }

# Data sets, generated once.
mkdir -p "$root/data/big" "$root/data/small"
head -c 200000000 /dev/urandom >"$root/data/big/big.bin"
python3 - "$root/data/small" <<'EOF'
import os, sys
d = sys.argv[1]
for i in range(2000):
    with open(os.path.join(d, "s%04d.bin" % i), "wb") as f:
        f.write(os.urandom(10000))
EOF

# binkd configuration: node $1 is this instance, $2 the peer.
binkd_cfg() {  # dir self peer peer_host oblksize [listen_port]
  local dir=$1 self=$2 peer=$3 host=$4 oblk=$5 listen=${6:-}
  mkdir -p "$dir"/{outb,inb,inbu,tmp,obox}
  {
    echo "domain fidonet $dir/outb 2"
    echo "address $self@fidonet"
    echo 'sysname "Bench"'
    echo 'sysop "Bench"'
    echo 'location "Loopback"'
    echo "nodeinfo 115200,TCP,BINKP"
    echo "inbound $dir/inb"
    echo "inbound-nonsecure $dir/inbu"
    echo "temp-inbound $dir/tmp"
    echo "log $dir/binkd.log"
    echo "loglevel 2"
    echo "oblksize $oblk"
    [ -n "$listen" ] && echo "listen 127.0.0.1:$listen"
    echo "node $peer@fidonet $host Secret1 - $dir/obox"
  } >"$dir/binkd.cfg"
}

# Checks that dir holds every file of the data set, byte for byte in size.
check_inbound() {  # dataset dir
  local want got
  want=$(cd "$root/data/$1" && find . -type f | wc -l)
  got=$(cd "$2" && find . -type f | wc -l)
  [ "$want" = "$got" ] || { echo "incomplete: $got of $want files in $2" >&2; return 1; }
  want=$(find "$root/data/$1" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  got=$(find "$2" -type f -printf '%s\n' | awk '{s += $1} END {print s}')
  [ "$want" = "$got" ] || { echo "incomplete: $got of $want bytes in $2" >&2; return 1; }
}

start_binkd_answerer() {  # dir oblksize port
  binkd_cfg "$1" 2:5020/1 2:5020/2 - "$2" "$3"
  binkd -s -r -q "$1/binkd.cfg" >"$1/stdout" 2>&1 &
  pids+=($!)
  wait_listen "$3"
}

stop_last() {
  local p=${pids[-1]}
  kill "$p" 2>/dev/null || true
  wait "$p" 2>/dev/null || true
  unset 'pids[-1]'
}

# One run of a case; prints the seconds taken.
run_case() {  # case dataset
  local kind=$1 set=$2 dir port t0 t1
  dir=$(mktemp -d "$root/run.XXXXXX")
  port=$(free_port)
  case $kind in
    binkd4096|binkd32767)
      local oblk=${kind#binkd}
      start_binkd_answerer "$dir/answer" "$oblk" "$port"
      binkd_cfg "$dir/call" 2:5020/2 2:5020/1 "127.0.0.1:$port" "$oblk"
      cp -al "$root/data/$set/." "$dir/call/obox/"
      t0=$(now)
      binkd -p -r -q -P 2:5020/1@fidonet "$dir/call/binkd.cfg" >"$dir/call/stdout" 2>&1
      t1=$(now)
      stop_last
      check_inbound "$set" "$dir/answer/inb"
      ;;
    ours2binkd)
      start_binkd_answerer "$dir/answer" 32767 "$port"
      t0=$(now)
      "$ours" dial "127.0.0.1:$port" Secret1 "$root/data/$set" >"$dir/dial.out"
      t1=$(now)
      stop_last
      check_inbound "$set" "$dir/answer/inb"
      ;;
    binkd2ours4096|binkd2ours32767)
      local oblk=${kind#binkd2ours}
      mkdir -p "$dir/inb"
      "$ours" answer "127.0.0.1:$port" Secret1 "$dir/inb" >"$dir/answer.out" 2>&1 &
      pids+=($!)
      wait_listen "$port"
      binkd_cfg "$dir/call" 2:5020/1 2:5020/2 "127.0.0.1:$port" "$oblk"
      cp -al "$root/data/$set/." "$dir/call/obox/"
      t0=$(now)
      binkd -p -r -q -P 2:5020/2@fidonet "$dir/call/binkd.cfg" >"$dir/call/stdout" 2>&1
      t1=$(now)
      wait "${pids[-1]}" || { cat "$dir/answer.out" >&2; return 1; }
      unset 'pids[-1]'
      check_inbound "$set" "$dir/inb"
      ;;
    ours2ours)
      mkdir -p "$dir/inb"
      "$ours" answer "127.0.0.1:$port" Secret1 "$dir/inb" >"$dir/answer.out" 2>&1 &
      pids+=($!)
      wait_listen "$port"
      t0=$(now)
      "$ours" dial "127.0.0.1:$port" Secret1 "$root/data/$set" >"$dir/dial.out"
      t1=$(now)
      wait "${pids[-1]}" || { cat "$dir/answer.out" >&2; return 1; }
      unset 'pids[-1]'
      check_inbound "$set" "$dir/inb"
      ;;
  esac
  rm -rf "$dir"
  python3 -c "print('%.3f' % ($t1 - $t0))"
}

declare -A label=(
  [binkd4096]="binkd -> binkd (oblksize 4096)"
  [binkd32767]="binkd -> binkd (oblksize 32767)"
  [ours2binkd]="ours Dial -> binkd"
  [binkd2ours4096]="binkd (oblksize 4096) -> ours Answer"
  [binkd2ours32767]="binkd (oblksize 32767) -> ours Answer"
  [ours2ours]="ours Dial -> ours Answer"
)
cases=(binkd4096 binkd32767 ours2binkd binkd2ours4096 binkd2ours32767 ours2ours)
declare -A mb=([big]=200 [small]=20)
declare -A title=([big]="1 x 200 MB" [small]="2000 x 10 kB")

for set in big small; do
  declare -A best=()
  # Round-robin, so that load from elsewhere on the machine falls on every case alike.
  for _ in $(seq 1 "$runs"); do
    for c in "${cases[@]}"; do
      s=$(run_case "$c" "$set")
      if [ -z "${best[$c]:-}" ] || python3 -c "import sys; sys.exit(0 if $s < ${best[$c]} else 1)"; then
        best[$c]=$s
      fi
    done
  done
  echo
  echo "${title[$set]} over 127.0.0.1 (best of $runs)"
  printf '%-40s %9s %9s %16s\n' "sender -> receiver" "seconds" "MB/s" "vs binkd 32767"
  for c in "${cases[@]}"; do
    python3 - "${label[$c]}" "${best[$c]}" "${mb[$set]}" "${best[binkd32767]}" <<'EOF'
import sys
name, s, mb, base = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
print("%-40s %9.3f %9.1f %15.2fx" % (name, s, mb / s, base / s))
EOF
  done
  unset best
done
