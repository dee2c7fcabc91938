#!/usr/bin/env python3
"""Key-to-redraw latency of many callers at once, over Telnet and over the
web listener's WebSocket, side by side against one running bbs.

Each caller registers (a few at a time: bcrypt is meant to be slow), then
all of them at once press Enter at the main menu again and again; the time
from the key to the end of the redrawn menu (the "handle> " prompt) is one
sample. Prints p50/p90/p99/max per transport and the web/telnet p99 ratio.

  python3 bench/caller_load.py [--callers 200] [--keys 20] [--mode both|telnet|web]
                               [--bbs build/release/apps/bbs/bbs]

Without --bbs it builds and uses the release binary. Only 127.0.0.1 is used.
"""
import argparse
import asyncio
import base64
import os
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time

IAC = 255


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


class TelnetCaller:
    """Telnet without negotiation: the board does not wait for answers."""

    async def open(self, port):
        self.r, self.w = await asyncio.open_connection("127.0.0.1", port)
        self.buf = bytearray()
        self.state = 0  # 0 data, 1 after IAC, 2 option byte, 3 in SB, 4 IAC in SB

    def _take(self, data):
        # Screens hold no IAC once the opening offers are past: no byte loop
        # then, so the client costs what the WebSocket one does.
        if self.state == 0 and IAC not in data:
            self.buf += data
            return
        for b in data:
            if self.state == 0:
                if b == IAC:
                    self.state = 1
                else:
                    self.buf.append(b)
            elif self.state == 1:
                self.state = 2 if b in (251, 252, 253, 254) else 3 if b == 250 else 0
                if b == IAC:
                    self.buf.append(b)
            elif self.state == 2:
                self.state = 0
            elif self.state == 3:
                self.state = 4 if b == IAC else 3
            else:
                self.state = 0 if b == 240 else 3

    async def expect(self, text):
        text = text.encode()
        while text not in self.buf:
            data = await self.r.read(65536)
            if not data:
                raise EOFError("board hung up")
            self._take(data)
        at = self.buf.index(text) + len(text)
        del self.buf[:at]

    def send(self, text):
        self.w.write(text.encode())

    def close(self):
        self.w.close()


class WebCaller:
    """A WebSocket client as a browser's page is one: masked binary frames."""

    async def open(self, port):
        self.r, self.w = await asyncio.open_connection("127.0.0.1", port)
        key = base64.b64encode(os.urandom(16)).decode()
        host = "127.0.0.1:%d" % port
        self.w.write((
            "GET /ws HTTP/1.1\r\nHost: %s\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: %s\r\nOrigin: http://%s\r\n\r\n"
            % (host, key, host)).encode())
        head = await self.r.readuntil(b"\r\n\r\n")
        if not head.startswith(b"HTTP/1.1 101 "):
            raise RuntimeError("no upgrade: %r" % head[:80])
        self.raw = bytearray()
        self.buf = bytearray()

    def _frames(self):
        # One pass with an offset: many small frames in one read stay cheap.
        raw, at = self.raw, 0
        while len(raw) - at >= 2:
            n, head = raw[at + 1] & 0x7F, 2
            if n == 126:
                if len(raw) - at < 4:
                    break
                n, head = struct.unpack_from(">H", raw, at + 2)[0], 4
            elif n == 127:
                if len(raw) - at < 10:
                    break
                n, head = struct.unpack_from(">Q", raw, at + 2)[0], 10
            if len(raw) - at < head + n:
                break
            if raw[at] & 0x0F == 2:
                self.buf += raw[at + head:at + head + n]
            at += head + n
        del raw[:at]

    async def expect(self, text):
        text = text.encode()
        while text not in self.buf:
            data = await self.r.read(65536)
            if not data:
                raise EOFError("board hung up")
            self.raw += data
            self._frames()
        at = self.buf.index(text) + len(text)
        del self.buf[:at]

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.w.write(bytes([0x82, 0x80 | len(payload)]) + mask + body)

    def close(self):
        self.w.close()


async def register(caller, handle):
    await caller.expect("Enter your handle: ")
    caller.send(handle + "\r")
    await caller.expect("(Y/n) ")
    caller.send("\r")
    await caller.expect("chars): ")
    caller.send("secret1\r")
    await caller.expect("Confirm password: ")
    caller.send("secret1\r")
    await caller.expect("Real name: ")
    caller.send(handle + " Bench\r")
    await caller.expect(handle + "> ")


async def run_mode(kind, port, callers, keys, prefix):
    made = []
    gate = asyncio.Semaphore(8)

    async def setup(i):
        c = TelnetCaller() if kind == "telnet" else WebCaller()
        await c.open(port)
        async with gate:
            await register(c, "%s%03d" % (prefix, i))
        made.append((c, "%s%03d" % (prefix, i)))

    await asyncio.gather(*(setup(i) for i in range(callers)))
    samples = []

    async def press(c, handle):
        for _ in range(keys):
            t0 = time.perf_counter()
            c.send("\r")
            await c.expect(handle + "> ")
            samples.append(time.perf_counter() - t0)

    t0 = time.perf_counter()
    await asyncio.gather(*(press(c, h) for c, h in made))
    wall = time.perf_counter() - t0
    for c, _ in made:
        c.close()
    return samples, wall


def pct(sorted_samples, p):
    i = min(len(sorted_samples) - 1, int(round(p / 100 * (len(sorted_samples) - 1))))
    return sorted_samples[i] * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--callers", type=int, default=200)
    ap.add_argument("--keys", type=int, default=20)
    ap.add_argument("--mode", choices=["both", "telnet", "web"], default="both")
    ap.add_argument("--bbs")
    args = ap.parse_args()
    repo = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    bbs = os.path.abspath(args.bbs) if args.bbs else None
    if not bbs:
        subprocess.run(["cmake", "--preset", "release"], cwd=repo, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--target", "bbs"], cwd=repo, check=True,
                       stdout=subprocess.DEVNULL)
        bbs = os.path.join(repo, "build/release/apps/bbs/bbs")
    root = tempfile.mkdtemp(prefix="caller-load.")
    telnet_port, web_port = free_port(), free_port()
    with open(os.path.join(root, "bbs.yaml"), "w") as f:
        f.write(f"""bbs: {{name: Load Board, menus_dir: {repo}/configs/menus, screens_dir: {repo}/configs/screens}}
database: {{path: {root}/q.sqlite}}
telnet: {{addr: "127.0.0.1:{telnet_port}"}}
ssh: {{enabled: false}}
web: {{addr: "127.0.0.1:{web_port}"}}
security: {{approve_new_users: false, max_connections_per_ip: 1000}}
""")
    err = open(os.path.join(root, "bbs.err"), "w")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    proc = subprocess.Popen([bbs, "-config", os.path.join(root, "bbs.yaml")], cwd=root, stderr=err, env=env)
    try:
        for _ in range(200):
            log = open(os.path.join(root, "bbs.err")).read()
            if "web server listening" in log and "telnet server listening" in log:
                break
            time.sleep(0.05)
        else:
            sys.exit("bbs did not start: " + open(os.path.join(root, "bbs.err")).read())
        results = {}
        modes = ["telnet", "web"] if args.mode == "both" else [args.mode]
        for kind in modes:
            port = telnet_port if kind == "telnet" else web_port
            samples, wall = asyncio.run(run_mode(kind, port, args.callers, args.keys, kind[0]))
            samples.sort()
            results[kind] = samples
            print("%-6s callers=%d keys=%d samples=%d  p50=%.2fms p90=%.2fms p99=%.2fms max=%.2fms  (%.1fs)"
                  % (kind, args.callers, args.keys, len(samples), pct(samples, 50), pct(samples, 90),
                     pct(samples, 99), samples[-1] * 1000, wall))
        if len(results) == 2:
            ratio = pct(results["web"], 99) / pct(results["telnet"], 99)
            print("web/telnet p99 ratio: %.2f (goal: at most 1.2)" % ratio)
    finally:
        proc.terminate()
        proc.wait(timeout=20)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
