#!/usr/bin/env bash
# A hub's forwarding, side by side: 10,000 echomail messages (ten areas) from
# the uplink in one packet, tossed and forwarded to 10 downlinks subscribed
# to every area (packets built for all ten). Ours: bench/hub_bench (toss into
# a fresh SQLite base, the ten downlinks' bundles and their marking, as the
# mailer does after each session). Crashmail: the same packet tossed into
# JAM areas that export to the same ten nodes. Prints wall and CPU time of
# each side and the ratio.
#   bench/hub_vs_crashmail.sh [build dir, default build/release] [messages, default 10000]
set -euo pipefail
build=${1:-build/release}
messages=${2:-10000}
bench="$build/bench/hub_bench"
[ -x "$bench" ] || { echo "build $bench first (cmake --build --preset release --target hub_bench)" >&2; exit 1; }
command -v crashmail >/dev/null || { echo "crashmail not installed" >&2; exit 1; }

work=$(mktemp -d /tmp/quorvalis-hubbench-XXXXXX)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work"/{in,out,tmp,pkt,msg}

# Ours first; it also writes the packet for crashmail.
QUORVALIS_BENCH_MESSAGES=$messages QUORVALIS_BENCH_PACKET_OUT="$work/packet.pkt" "$bench" \
  --benchmark_filter=BM_HubForward --benchmark_format=json >"$work/ours.json" 2>"$work/ours.err" ||
  { cat "$work/ours.err" >&2; exit 1; }
read -r ours_ms ours_cpu_ms forwarded packets toss_ms pack_ms mark_ms error < <(python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
if "error_message" in b:
    print(0, 0, 0, 0, 0, 0, 0, b["error_message"].replace(" ", "_")); sys.exit()
print(b["real_time"], b["cpu_ms"], int(b["forwarded"]), int(b["packets"]), b["toss_ms"],
      b["pack_ms"], b["mark_ms"], "-")' "$work/ours.json")
[ "$error" = "-" ] || { echo "hub_bench failed: $error" >&2; exit 1; }

downlinks=""
for d in $(seq 10 19); do downlinks="$downlinks 2:5020/$d"; done
{
  echo "SYSOP \"Bench\""
  echo "LOGFILE \"$work/crashmail.log\""
  echo "LOGLEVEL 1"
  echo "INBOUND \"$work/in\""
  echo "OUTBOUND \"$work/out\""
  echo "TEMPDIR \"$work/tmp\""
  echo "CREATEPKTDIR \"$work/tmp\""
  echo "PACKETDIR \"$work/pkt\""
  echo "STATSFILE \"$work/stats\""
  echo "DUPEFILE \"$work/dupes\" 20000"
  echo "DUPEMODE BAD"
  echo "IMPORTSEENBY"
  echo "CHECKSEENBY"
  echo "AKA 2:5020/2"
  echo "DOMAIN \"fidonet\""
  echo "NODE 2:5020/1 \"\" \"PKTPW\""
  for d in $downlinks; do echo "NODE $d \"\" \"DOWNPW\""; done
  echo "NETMAIL \"NETMAIL\" 2:5020/2 JAM \"$work/msg/NETMAIL\""
  echo "AREA \"BAD\" 2:5020/2 JAM \"$work/msg/BAD\""
  for i in $(seq 0 9); do
    echo "AREA \"BENCH$i\" 2:5020/2 JAM \"$work/msg/BENCH$i\""
    echo "EXPORT %2:5020/1$downlinks"
  done
} >"$work/crashmail.prefs"
cp "$work/packet.pkt" "$work/in/0badf00d.pkt"
TIMEFORMAT='%R %U %S'
{ time crashmail SETTINGS "$work/crashmail.prefs" TOSS >"$work/crashmail.out"; } 2>"$work/crashmail.time"
read -r cm_real cm_user cm_sys <"$work/crashmail.time"
grep -q "Imported messages: *$messages" "$work/crashmail.out" ||
  { echo "crashmail did not import all messages:" >&2; tail -20 "$work/crashmail.out" >&2; exit 1; }
# What crashmail wrote for the downlinks: every message once per downlink.
cm_forwarded=$(python3 - "$work/pkt" <<'PY'
import os, sys
n = 0
for name in os.listdir(sys.argv[1]):
    data = open(os.path.join(sys.argv[1], name), "rb").read()
    if len(data) < 58 or int.from_bytes(data[2:4], "little") < 10:  # to a downlink
        continue
    n += data[58:].count(b"AREA:")
print(n)
PY
)

awk -v o="$ours_ms" -v oc="$ours_cpu_ms" -v r="$cm_real" -v u="$cm_user" -v s="$cm_sys" \
    -v n="$messages" -v f="$forwarded" -v p="$packets" -v cf="$cm_forwarded" \
    -v t="$toss_ms" -v k="$pack_ms" -v m="$mark_ms" 'BEGIN {
  c = r * 1000; cc = (u + s) * 1000
  printf "quorvalis (SQLite): %d received, %d forwarded in %d packets: wall %.0f ms (toss %.0f, pack %.0f, mark %.0f), cpu %.0f ms\n", n, f, p, o, t, k, m, oc
  printf "crashmail (JAM):    %d received, %d forwarded:               wall %.0f ms, cpu %.0f ms\n", n, cf, c, cc
  printf "ratio (crashmail time / ours): wall %.2fx, cpu %.2fx\n", c / o, cc / oc
}'
