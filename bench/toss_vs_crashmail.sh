#!/usr/bin/env bash
# Tosses one 10,000-message echomail packet twice, side by side: with our
# tosser (bench/tosser_bench, into a fresh SQLite message base) and with
# crashmail (into its own JAM message base), and prints both rates.
#   bench/toss_vs_crashmail.sh [build dir, default build/release]
set -euo pipefail
build=${1:-build/release}
bench="$build/bench/tosser_bench"
[ -x "$bench" ] || { echo "build $bench first (cmake --build --preset release --target tosser_bench)" >&2; exit 1; }
command -v crashmail >/dev/null || { echo "crashmail not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvalis-tossbench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{in,out,tmp,pkt,msg}
messages=10000

# Ours first; it also writes the packet for crashmail.
QUORVALIS_BENCH_PACKET_OUT="$work/packet.pkt" "$bench" --benchmark_filter=BM_TossPacket10k \
  --benchmark_format=json >"$work/ours.json" 2>/dev/null
read -r ours_ms ours_cpu_ms < <(python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
print(b["real_time"], b["cpu_time"])' "$work/ours.json")

{
  echo "SYSOP \"Bench\""
  echo "LOGFILE \"$work/crashmail.log\""
  echo "LOGLEVEL 1"
  echo "INBOUND \"$work/in\""
  echo "OUTBOUND \"$work/out\""
  echo "TEMPDIR \"$work/tmp\""
  echo "PACKETDIR \"$work/pkt\""
  echo "DUPEFILE \"$work/dupes\" 20000"
  echo "DUPEMODE BAD"
  echo "AKA 2:5020/2"
  echo "DOMAIN \"fidonet\""
  echo "NODE 2:5020/1 \"\" \"PKTPW\""
  echo "NETMAIL \"NETMAIL\" 2:5020/2 JAM \"$work/msg/NETMAIL\""
  echo "AREA \"BAD\" 2:5020/2 JAM \"$work/msg/BAD\""
  for i in $(seq 0 9); do
    echo "AREA \"BENCH$i\" 2:5020/2 JAM \"$work/msg/BENCH$i\""
    echo "EXPORT %2:5020/1"
  done
} >"$work/crashmail.prefs"
cp "$work/packet.pkt" "$work/in/0badf00d.pkt"
TIMEFORMAT='%R %U %S'
{ time crashmail SETTINGS "$work/crashmail.prefs" TOSS >"$work/crashmail.out"; } 2>"$work/crashmail.time"
read -r cm_real cm_user cm_sys <"$work/crashmail.time"
grep -q "Imported messages: *$messages" "$work/crashmail.out" ||
  { echo "crashmail did not import all messages:" >&2; tail -20 "$work/crashmail.out" >&2; exit 1; }

awk -v o="$ours_ms" -v oc="$ours_cpu_ms" -v r="$cm_real" -v u="$cm_user" -v s="$cm_sys" \
    -v n="$messages" 'BEGIN {
  c = r * 1000; cc = (u + s) * 1000
  printf "quorvalis tosser (SQLite, mean of 3): %d messages, wall %.0f ms = %.0f msg/s, cpu %.0f ms = %.0f msg/s\n", n, o, n * 1000 / o, oc, n * 1000 / oc
  printf "crashmail (JAM):                      %d messages, wall %.0f ms = %.0f msg/s, cpu %.0f ms = %.0f msg/s\n", n, c, n * 1000 / c, cc, n * 1000 / cc
}'
