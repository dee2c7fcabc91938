#!/usr/bin/env bash
# The bbs's resident memory while one Telnet caller sends a long run of bytes
# without a line end at the handle prompt (default 100 MB): the line is
# bounded, so the figure should stay flat. Prints VmRSS of the bbs before,
# every few seconds during, and after the flood, the bytes the caller got
# back, and the bbs's CPU time.
#   bench/handle_flood.sh [megabytes] [bbs binary]
# Without a binary it builds and uses the release one.
set -euo pipefail
cd "$(dirname "$0")/.."
mb=${1:-100}
bbs=${2:-}
if [[ -z "$bbs" ]]; then
  cmake --preset release >/dev/null
  cmake --build --preset release --target bbs -j2 >/dev/null
  bbs=$PWD/build/release/apps/bbs/bbs
fi

root=$(mktemp -d /tmp/handle-flood.XXXXXX)
pid=
cleanup() {
  [[ -n "$pid" ]] && { kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$root"
}
trap cleanup EXIT

port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$root/screens"
printf 'Hello\r\n' >"$root/screens/welcome.ans"
cat >"$root/bbs.yaml" <<YAML
bbs: {name: Flood Board, menus_dir: $PWD/configs/menus, screens_dir: $root/screens}
database: {path: $root/data/q.sqlite}
telnet: {addr: "127.0.0.1:$port"}
ssh: {enabled: false}
YAML
ASAN_OPTIONS=detect_leaks=0 "$bbs" -config "$root/bbs.yaml" 2>"$root/bbs.err" &
pid=$!
for _ in $(seq 100); do grep -q "telnet server listening" "$root/bbs.err" 2>/dev/null && break; sleep 0.1; done

rss() { awk '/VmRSS/ {print $2 " kB"}' "/proc/$pid/status"; }
cpu() { awk '{printf "%.2f s", ($14 + $15) / 100}' "/proc/$pid/stat"; }
echo "bbs VmRSS before: $(rss)"
python3 - "$port" "$mb" "$pid" <<'PY'
import socket, sys, threading, time
port, mb, pid = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
s = socket.create_connection(("127.0.0.1", port))
got = bytearray()
def reader():
    while True:
        try:
            b = s.recv(65536)
        except OSError:
            return
        if not b:
            return
        got.extend(b)
threading.Thread(target=reader, daemon=True).start()
time.sleep(0.5)
chunk = b"x" * (1 << 20)
peak = 0
last = time.time()
def rss():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])
start = time.time()
for i in range(mb):
    s.sendall(chunk)
    peak = max(peak, rss())
    if time.time() - last > 5:
        print(f"  after {i + 1} MB: VmRSS {rss()} kB")
        last = time.time()
s.sendall(b"\r\n")
deadline = time.time() + 600
while b"is a new handle" not in got and time.time() < deadline:
    time.sleep(0.1)
print(f"sent {mb} MB in {time.time() - start:.1f} s; peak VmRSS during the flood {peak} kB")
print(f"bytes received back: {len(got)} ({got.count(b'x')} of them the typed byte)")
s.close()
PY
echo "bbs VmRSS after: $(rss); bbs CPU time: $(cpu)"
