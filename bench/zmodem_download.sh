#!/usr/bin/env bash
# ZMODEM download throughput through the running bbs, over Telnet and over
# SSH, against lrzsz's own sz | rz over a plain local pipe, in the same run.
# A 100 MB file is imported by the sysop, then downloaded by the caller with
# lrzsz's rz behind a small relay (Telnet: IAC handling; SSH: an ssh client
# without a terminal). Prints wall time, MB/s, the ratio to the pipe and the
# bbs process's CPU time per MB during the transfer.
#   bench/zmodem_download.sh [size_mb]    (default 100)
set -euo pipefail
cd "$(dirname "$0")/.."
size_mb=${1:-100}

for p in sz rz sshpass ssh python3; do
  command -v "$p" >/dev/null || { echo "$p not installed"; exit 1; }
done
cmake --preset release >/dev/null
cmake --build --preset release --target bbs sexyz -j2 >/dev/null

root=$(mktemp -d /tmp/zmodem-bench.XXXXXX)
bbs_pid=
cleanup() {
  if [ -n "$bbs_pid" ]; then kill "$bbs_pid" 2>/dev/null || true; wait "$bbs_pid" 2>/dev/null || true; fi
  rm -rf "$root"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
telnet_port=$(free_port)
ssh_port=$(free_port)
mkdir -p "$root/screens" "$root/data" "$root/pipe"
printf 'Welcome\r\n' >"$root/screens/welcome.ans"
head -c $((size_mb * 1000 * 1000)) /dev/urandom >"$root/BENCH.BIN"
cat >"$root/bbs.yaml" <<YAML
bbs:
  name: Bench Board
  menus_dir: $PWD/configs/menus
  screens_dir: $root/screens
  files_dir: $root/files
database:
  path: $root/data/q.sqlite
telnet:
  addr: 127.0.0.1:$telnet_port
ssh:
  addr: 127.0.0.1:$ssh_port
  host_key_path: $root/data/ssh_host_key
security:
  approve_new_users: false
YAML
PATH="$PWD/build/release/tools/sexyz:$PATH" build/release/apps/bbs/bbs -config "$root/bbs.yaml" \
  2>"$root/bbs.err" &
bbs_pid=$!
for _ in $(seq 1 200); do
  grep -q "ssh server listening" "$root/bbs.err" 2>/dev/null && break
  sleep 0.05
done

# Baseline: lrzsz alone over two pipes.
mkfifo "$root/pipe/a" "$root/pipe/b"
start=$(date +%s.%N)
(cd "$root/pipe" && rz -b <b >a) &
rz_pid=$!
sz -b -8 "$root/BENCH.BIN" >"$root/pipe/b" <"$root/pipe/a"
wait "$rz_pid"
pipe_secs=$(python3 -c "import time; print(time.time() - $start)")
cmp -s "$root/BENCH.BIN" "$root/pipe/BENCH.BIN" || { echo "pipe copy differs"; exit 1; }

python3 - "$root" "$telnet_port" "$ssh_port" "$bbs_pid" "$size_mb" "$pipe_secs" <<'PY'
import os, select, socket, subprocess, sys, time

root, tport, sport, bbs_pid, size_mb, pipe_secs = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5]), float(sys.argv[6])
tick = os.sysconf("SC_CLK_TCK")

def cpu(pid, children=False):
    f = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    own = int(f[11]) + int(f[12])
    # Waited-for children: sexyz and its sz, once the transfer has ended.
    return (own + (int(f[13]) + int(f[14]) if children else 0)) / tick

def busy():
    # Busy and total jiffies of the whole machine, to tell a CPU-bound run.
    f = [int(x) for x in open("/proc/stat").readline().split()[1:]]
    return sum(f) - f[3] - f[4], sum(f)

class Telnet:
    def __init__(self):
        self.s = socket.create_connection(("127.0.0.1", tport))
        self.state = 0
    def fileno(self): return self.s.fileno()
    def read(self):
        data = self.s.recv(262144)
        if not data: raise EOFError
        out = bytearray()
        i, n = 0, len(data)
        while i < n:
            st = self.state
            if st == 0:
                # Runs without IAC are copied whole (a byte loop would cost more than the board).
                j = data.find(b"\xff", i)
                if j < 0:
                    out += data[i:]
                    break
                out += data[i:j]
                self.state, i = 1, j + 1
                continue
            b = data[i]
            i += 1
            if st == 1:
                if b == 255: out.append(b); self.state = 0
                elif b == 250: self.state = 3
                elif b >= 251: self.state = 2
                else: self.state = 0
            elif st == 2: self.state = 0
            elif st == 3:
                if b == 255: self.state = 4
            else: self.state = 0 if b == 240 else 3
        return bytes(out)
    def write(self, data): self.s.sendall(data.replace(b"\xff", b"\xff\xff"))

class Ssh:
    def __init__(self):
        extra = os.environ.get("BENCH_SSH_OPTS", "").split()  # e.g. "-c aes128-gcm@openssh.com"
        self.p = subprocess.Popen(["sshpass", "-p", "x", "ssh", *extra, "-T", "-p", str(sport), "-o",
                                   "StrictHostKeyChecking=no", "-o", f"UserKnownHostsFile={root}/kh",
                                   "bench@127.0.0.1"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, bufsize=0)
    def fileno(self): return self.p.stdout.fileno()
    def read(self):
        data = os.read(self.p.stdout.fileno(), 262144)
        if not data: raise EOFError
        return data
    def write(self, data): self.p.stdin.write(data)

class Caller:
    def __init__(self, line):
        self.line, self.seen = line, b""
    def expect(self, text, timeout=30):
        t = text.encode()
        end = time.time() + timeout
        while t not in self.seen:
            if time.time() > end: raise TimeoutError(text)
            r, _, _ = select.select([self.line], [], [], 0.2)
            if r: self.seen += self.line.read()
        self.seen = self.seen[self.seen.index(t) + len(t):]
    def send(self, s): self.line.write(s.encode())
    def download(self, dest):
        os.makedirs(dest)
        p = subprocess.Popen(["rz", "-b"], cwd=dest, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             stderr=subprocess.DEVNULL, bufsize=0)
        out_fd, in_fd = p.stdout.fileno(), p.stdin.fileno()
        while True:
            r, _, _ = select.select([out_fd, self.line], [], [])
            if out_fd in r:
                data = os.read(out_fd, 262144)
                if not data: break
                self.line.write(data)
            if self.line in r:
                data = self.line.read()
                # Only the tail is needed to find the prompt after the
                # transfer; growing one buffer by the whole file is quadratic.
                self.seen = (self.seen + data)[-4096:]
                try: os.write(in_fd, data)
                except BrokenPipeError: pass
        p.wait()
        return p.returncode

def session(line, handle, first):
    c = Caller(line)
    c.expect("Enter your handle: "); c.send(handle + "\r")
    if first:
        c.expect("(Y/n) "); c.send("\r")
        c.expect("chars): "); c.send("secret1\r")
        c.expect("Confirm password: "); c.send("secret1\r")
        c.expect("Real name: "); c.send("Bench Caller\r")
    else:
        c.expect("Password: "); c.send("secret1\r")
    c.expect(handle + "> ")
    c.send("F\r"); c.expect(handle + "> ")
    return c

results = []
for name, make in (("telnet", Telnet), ("ssh", Ssh)):
    c = session(make(), "bench", name == "telnet")
    if name == "telnet":
        c.send("I\r"); c.expect("Import into which area? "); c.send("1\r")
        c.expect("Server-side file path: "); c.send(f"{root}/BENCH.BIN\r")
        c.expect("Description: "); c.send("bench\r"); c.expect("Imported"); c.expect("bench> ")
    c.send("F\r"); c.expect("[Q] Back"); c.send("\r"); c.expect("[U] Upload   [Q] Back")
    # The ssh client is a child not yet waited for: read its CPU from /proc.
    # sshpass runs the ssh client as its child; the client does the decrypting.
    ssh_pid = None
    if name == "ssh":
        kids = open(f"/proc/{c.line.p.pid}/task/{c.line.p.pid}/children").read().split()
        ssh_pid = int(kids[0]) if kids else c.line.p.pid
    cpu0, t0, own0 = cpu(bbs_pid), time.time(), os.times()
    board0, busy0 = cpu(bbs_pid, True), busy()
    ssh0 = cpu(ssh_pid) if ssh_pid else 0.0
    c.send("d"); c.expect("Starting Zmodem download")
    rc = c.download(f"{root}/{name}")
    secs, used, own1 = time.time() - t0, cpu(bbs_pid) - cpu0, os.times()
    ssh1 = cpu(ssh_pid) if ssh_pid else 0.0
    busy1 = busy()
    # The caller side: this relay, rz and the ssh client, so a slow relay shows.
    caller = (own1.user - own0.user) + (own1.system - own0.system) + \
             (own1.children_user - own0.children_user) + (own1.children_system - own0.children_system) + \
             (ssh1 - ssh0)
    c.expect("Download complete.")
    board = cpu(bbs_pid, True) - board0
    load = (busy1[0] - busy0[0]) / max(1, busy1[1] - busy0[1]) * os.cpu_count()
    same = open(f"{root}/{name}/BENCH.BIN", "rb").read() == open(f"{root}/BENCH.BIN", "rb").read()
    results.append((name, secs, used, board, caller, load, rc == 0 and same))

print(f"{size_mb} MB ZMODEM download (lrzsz rz on the caller's side)")
print("CPU per MB: bbs alone; board = bbs + sexyz + sz; caller = relay + rz (+ ssh client);")
print(f"cores busy = the whole machine's busy time over the transfer's wall time ({os.cpu_count()} cores)")
print(f"{'path':<22}{'seconds':>8}{'MB/s':>7}{'vs pipe':>8}{'bbs ms/MB':>10}{'board ms/MB':>12}"
      f"{'caller ms/MB':>13}{'cores busy':>11}{'ok':>4}")
print(f"{'sz | rz (local pipe)':<22}{pipe_secs:>8.2f}{size_mb / pipe_secs:>7.1f}{1.0:>8.2f}{'-':>10}{'-':>12}"
      f"{'-':>13}{'-':>11}{'yes':>4}")
for name, secs, used, board, caller, load, ok in results:
    print(f"{'bbs over ' + name:<22}{secs:>8.2f}{size_mb / secs:>7.1f}{pipe_secs / secs:>8.2f}"
          f"{1000 * used / size_mb:>10.1f}{1000 * board / size_mb:>12.1f}{1000 * caller / size_mb:>13.1f}"
          f"{load:>11.2f}{'yes' if ok else 'NO':>4}")
PY
