#!/usr/bin/env python3
"""Caller load on a running bbs: N Telnet callers at once, each signing up,
opening the message area lightbar and then moving in it, spread over worker
processes. Reports how many reached the lightbar, the key-to-redraw times
(from a Down key sent to the end of the redraw it causes: the first quiet
moment of 30 ms after bytes came, less those 30 ms), and the bbs's resident
memory per caller (VmRSS with every caller at the lightbar, less VmRSS before
the first call, divided by the callers).

  bench/caller_capacity.py [--callers 500] [--cap 600] [--workers 2]
                       [--keys 20] [--bbs build/release/apps/bbs/bbs]

Without --bbs it builds the release bbs. The board runs in a temporary
directory with telnet.max_connections set to --cap, approval of new accounts
off and the per-address limit above --callers (all callers come from
127.0.0.1). Not a test: the figures go into the closing note of the work
that changes them, measured on an otherwise idle machine.
"""
import argparse
import asyncio
import multiprocessing
import os
import re
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIGHTBAR_HINT = b"[Up/Down] Move   [Enter] Select   [Q] Back"
IAC = 255


def strip_telnet(data, state):
    """Drops IAC commands and subnegotiations; state carries across reads."""
    out = bytearray()
    for b in data:
        s = state[0]
        if s == 0:
            if b == IAC:
                state[0] = 1
            else:
                out.append(b)
        elif s == 1:  # after IAC
            if b == IAC:
                out.append(b)
                state[0] = 0
            elif b == 250:  # SB
                state[0] = 3
            elif b in (251, 252, 253, 254):
                state[0] = 2
            else:
                state[0] = 0
        elif s == 2:  # option byte
            state[0] = 0
        elif s == 3:  # inside SB
            if b == IAC:
                state[0] = 4
        elif s == 4:
            state[0] = 0 if b == 240 else 3
    return bytes(out)


class Call:
    def __init__(self, reader, writer):
        self.reader, self.writer = reader, writer
        self.seen = bytearray()
        self.mark = 0
        self.state = [0]

    async def expect(self, text, timeout=120):
        end = time.monotonic() + timeout
        while True:
            at = self.seen.find(text, self.mark)
            if at >= 0:
                self.mark = at + len(text)
                return
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(text)
            data = await asyncio.wait_for(self.reader.read(65536), left)
            if not data:
                raise ConnectionError("hung up while waiting for %r" % text)
            self.seen += strip_telnet(data, self.state)

    def send(self, text):
        self.writer.write(text.encode() + b"\r\n")

    async def redraw_time(self, key, quiet=0.03):
        self.writer.write(key)
        sent = time.monotonic()
        data = await asyncio.wait_for(self.reader.read(65536), 30)
        last = time.monotonic()
        while data:
            try:
                data = await asyncio.wait_for(self.reader.read(65536), quiet)
                last = time.monotonic()
            except asyncio.TimeoutError:
                break
        return last - sent


async def one_caller(port, handle, keys, started, results):
    try:
        reader, writer = await asyncio.open_connection("127.0.0.1", port)
        c = Call(reader, writer)
        await c.expect(b"Enter your handle: ")
        c.send(handle)
        await c.expect(b"Create a new account? (Y/n) ")
        c.send("")
        await c.expect(b"Choose a password (min 6 chars): ")
        c.send("secret1")
        await c.expect(b"Confirm password: ")
        c.send("secret1")
        await c.expect(b"Real name: ")
        c.send(handle + " Load")
        await c.expect(handle.encode() + b"> ")
        c.send("M")
        await c.expect(handle.encode() + b"> ")
        c.send("A")
        await c.expect(LIGHTBAR_HINT)
        results["reached"] += 1
        started.set()
        times = []
        for i in range(keys):
            times.append(await c.redraw_time(b"\x1b[B" if i % 2 == 0 else b"\x1b[A"))
        results["times"].extend(times)
        return c  # held open until every caller is done
    except Exception as e:  # noqa: BLE001 - every failure is counted, not raised
        tail = bytes(c.seen[-160:]) if "c" in locals() else b""
        results["failed"].append("%s: %r %r" % (handle, e, tail))
        return None


def worker(port, handles, keys, at_lightbar, release, out):
    async def run():
        results = {"reached": 0, "times": [], "failed": []}
        started = asyncio.Event()
        calls = await asyncio.gather(
            *(one_caller(port, h, keys, started, results) for h in handles))
        at_lightbar.put((results["reached"], len(results["failed"])))
        # Everyone stays online until the parent has measured memory.
        await asyncio.get_running_loop().run_in_executor(None, release.wait)
        for c in calls:
            if c:
                c.writer.close()
        out.put(results)

    asyncio.run(run())


def vmrss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--callers", type=int, default=500)
    ap.add_argument("--cap", type=int, default=600)
    ap.add_argument("--workers", type=int, default=2)
    ap.add_argument("--keys", type=int, default=20)
    ap.add_argument("--bbs", default="")
    a = ap.parse_args()
    bbs = os.path.abspath(a.bbs) if a.bbs else a.bbs
    if not bbs:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--target", "bbs", "-j2"],
                       cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
        bbs = os.path.join(ROOT, "build/release/apps/bbs/bbs")

    root = tempfile.mkdtemp(prefix="caller-load.")
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    os.makedirs(os.path.join(root, "screens"))
    with open(os.path.join(root, "screens/welcome.ans"), "w") as f:
        f.write("Hello\r\n")
    with open(os.path.join(root, "bbs.yaml"), "w") as f:
        f.write(
            "bbs: {name: Load Board, menus_dir: %s/configs/menus, screens_dir: %s/screens}\n"
            "database: {path: %s/data/q.sqlite}\n"
            "telnet: {addr: \"127.0.0.1:%d\", max_connections: %d}\n"
            "ssh: {enabled: false}\n"
            "security: {approve_new_users: false, max_connections_per_ip: %d}\n"
            % (ROOT, root, root, port, a.cap, a.callers + 10))
    err = open(os.path.join(root, "bbs.err"), "w")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    proc = subprocess.Popen([bbs, "-config", os.path.join(root, "bbs.yaml")], cwd=root,
                            stderr=err, env=env)
    try:
        for _ in range(200):
            if "telnet server listening" in open(os.path.join(root, "bbs.err")).read():
                break
            time.sleep(0.05)
        before = vmrss_kb(proc.pid)
        handles = ["load%04d" % i for i in range(a.callers)]
        at_lightbar, out = multiprocessing.Queue(), multiprocessing.Queue()
        release = multiprocessing.Event()
        began = time.monotonic()
        procs = [multiprocessing.Process(
            target=worker,
            args=(port, handles[w::a.workers], a.keys, at_lightbar, release, out))
            for w in range(a.workers)]
        for p in procs:
            p.start()
        reached = failed = 0
        for _ in procs:
            r, fl = at_lightbar.get()
            reached, failed = reached + r, failed + fl
        took = time.monotonic() - began
        during = vmrss_kb(proc.pid)
        release.set()
        times, failures = [], []
        for _ in procs:
            r = out.get()
            times += r["times"]
            failures += r["failed"]
        for p in procs:
            p.join()
        print("callers: %d, reached the lightbar: %d, failed: %d (%.1f s)"
              % (a.callers, reached, failed, took))
        for f in failures[:5]:
            print("  " + f)
        if times:
            times.sort()
            p99 = times[min(len(times) - 1, int(len(times) * 0.99))]
            print("key-to-redraw: %d keys, median %.1f ms, p99 %.1f ms"
                  % (len(times), statistics.median(times) * 1000, p99 * 1000))
        if reached:
            print("bbs VmRSS: %d kB before, %d kB with %d online: %.1f kB per caller"
                  % (before, during, reached, (during - before) / reached))
    finally:
        proc.terminate()
        proc.wait(10)
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
