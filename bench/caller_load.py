#!/usr/bin/env python3
"""Many callers at once on one running bbs, in two modes.

Side by side (--mode both, telnet or web): key-to-redraw latency over Telnet
and over the web listener's WebSocket. Each caller signs up (a few at a time:
bcrypt is meant to be slow), then all of them at once press Enter at the main
menu again and again; the time from the key to the end of the redrawn menu
(the "handle> " prompt) is one sample. Prints p50/p90/p99/max per transport
and the web/telnet p99 ratio.

Capacity (--mode capacity): N Telnet callers at once over --workers worker
processes, each signing up, opening the message area lightbar and moving in
it. Reports how many reached the lightbar, the key-to-redraw times (from a
Down key sent to the end of the redraw it causes: the first quiet moment of
30 ms after bytes came, less those 30 ms), and the bbs's resident memory per
caller (VmRSS with every caller at the lightbar, less VmRSS before the first
call, divided by the callers). The board runs with telnet.max_connections
set to --cap.

Both modes report the CPU time each side used: the bbs process (user and
system, from /proc) and the client drivers (this script's processes), for
signing up and for the keys (capacity: for the whole run, as callers sign up
and press keys at once). A driver that used about as much CPU as the board
was itself the limit, and the latencies then say little.

  python3 bench/caller_load.py [--mode both|telnet|web|capacity] [--callers N]
      [--keys 20] [--cap 600] [--workers 2] [--bbs build/release/apps/bbs/bbs]

--callers defaults to 200 side by side and 500 for capacity; --cap and
--workers are for capacity. Without --bbs it builds and uses the release
binary. Only 127.0.0.1 is used. Not a test: the figures go into the closing
note of the work that changes them, measured on an otherwise idle machine.
"""
import argparse
import asyncio
import base64
import multiprocessing
import os
import shutil
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LIGHTBAR_HINT = "[Up/Down] Move   [Enter] Select   [Q] Back"
IAC = 255


def free_ports(n):
    """n distinct free ports (all held open while choosing)."""
    held = []
    for _ in range(n):
        s = socket.socket()
        s.bind(("127.0.0.1", 0))
        held.append(s)
    ports = [s.getsockname()[1] for s in held]
    for s in held:
        s.close()
    return ports


def cpu_seconds(pid):
    """(user, system) CPU seconds a process has used, from /proc/<pid>/stat."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    tick = os.sysconf("SC_CLK_TCK")
    return int(fields[11]) / tick, int(fields[12]) / tick  # utime, stime


class Cpu:
    """CPU used by the bbs and by the drivers from its making to stop()."""

    def __init__(self, bbs_pid):
        self.pid = bbs_pid
        self.bbs0 = cpu_seconds(bbs_pid)
        self.self0 = time.process_time()

    def stop(self, other_drivers=0.0, bbs_now=None):
        """other_drivers: CPU seconds of driver processes besides this one;
        bbs_now: the bbs's (user, system) taken earlier than now."""
        user, system = bbs_now or cpu_seconds(self.pid)
        self.user, self.system = user - self.bbs0[0], system - self.bbs0[1]
        self.drivers = time.process_time() - self.self0 + other_drivers
        return self

    def line(self, what):
        return ("cpu %-8s bbs %.2f s (user %.2f, sys %.2f), callers %.2f s"
                % (what, self.user + self.system, self.user, self.system, self.drivers))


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

    async def _read(self, timeout):
        data = await asyncio.wait_for(self.r.read(65536), timeout)
        if not data:
            raise EOFError("board hung up")
        return data

    async def expect(self, text, timeout=120):
        text = text.encode()
        end = time.monotonic() + timeout
        while text not in self.buf:
            left = end - time.monotonic()
            if left <= 0:
                raise TimeoutError(text)
            self._take(await self._read(left))
        at = self.buf.index(text) + len(text)
        del self.buf[:at]

    def send(self, text):
        self.w.write(text.encode())

    async def redraw_time(self, key, quiet=0.03):
        """Sends key; the time until the first quiet moment after bytes came."""
        self.w.write(key)
        sent = time.monotonic()
        data = await self._read(30)
        last = time.monotonic()
        while data:
            try:
                data = await asyncio.wait_for(self.r.read(65536), quiet)
                last = time.monotonic()
            except asyncio.TimeoutError:
                break
        return last - sent

    def close(self):
        self.w.close()


class WebCaller(TelnetCaller):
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

    def _take(self, data):
        # One pass with an offset: many small frames in one read stay cheap.
        self.raw += data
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

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        body = bytes(b ^ mask[i % 4] for i, b in enumerate(payload))
        self.w.write(bytes([0x82, 0x80 | len(payload)]) + mask + body)


async def sign_up(caller, handle, real_name):
    await caller.expect("Enter your handle: ")
    caller.send(handle + "\r")
    await caller.expect("(Y/n) ")
    caller.send("\r")
    await caller.expect("chars): ")
    caller.send("secret1\r")
    await caller.expect("Confirm password: ")
    caller.send("secret1\r")
    await caller.expect("Real name: ")
    caller.send(real_name + "\r")
    await caller.expect(handle + "> ")


def pct(sorted_samples, p):
    i = min(len(sorted_samples) - 1, int(round(p / 100 * (len(sorted_samples) - 1))))
    return sorted_samples[i] * 1000


# Side by side: Telnet and WebSocket callers at the main menu.

async def side_by_side(kind, port, callers, keys, bbs_pid):
    made = []
    gate = asyncio.Semaphore(8)
    prefix = kind[0]

    async def setup(i):
        c = TelnetCaller() if kind == "telnet" else WebCaller()
        await c.open(port)
        handle = "%s%03d" % (prefix, i)
        async with gate:
            await sign_up(c, handle, handle + " Bench")
        made.append((c, handle))

    signing = Cpu(bbs_pid)
    await asyncio.gather(*(setup(i) for i in range(callers)))
    signing.stop()
    samples = []

    async def press(c, handle):
        for _ in range(keys):
            t0 = time.perf_counter()
            c.send("\r")
            await c.expect(handle + "> ")
            samples.append(time.perf_counter() - t0)

    keying = Cpu(bbs_pid)
    t0 = time.perf_counter()
    await asyncio.gather(*(press(c, h) for c, h in made))
    wall = time.perf_counter() - t0
    keying.stop()
    for c, _ in made:
        c.close()
    return samples, wall, signing, keying


def run_side_by_side(a, bbs, root):
    telnet_port, web_port = free_ports(2)
    config = f"""bbs: {{name: Load Board, menus_dir: {ROOT}/configs/menus, screens_dir: {ROOT}/configs/screens}}
database: {{path: {root}/q.sqlite}}
telnet: {{addr: "127.0.0.1:{telnet_port}"}}
ssh: {{enabled: false}}
web: {{addr: "127.0.0.1:{web_port}"}}
security: {{approve_new_users: false, max_connections_per_ip: 1000}}
"""
    proc = start_board(bbs, root, config, ["web server listening", "telnet server listening"])
    try:
        results = {}
        modes = ["telnet", "web"] if a.mode == "both" else [a.mode]
        for kind in modes:
            port = telnet_port if kind == "telnet" else web_port
            samples, wall, signing, keying = asyncio.run(
                side_by_side(kind, port, a.callers, a.keys, proc.pid))
            samples.sort()
            results[kind] = samples
            print("%-6s callers=%d keys=%d samples=%d  p50=%.2fms p90=%.2fms p99=%.2fms max=%.2fms  (%.1fs)"
                  % (kind, a.callers, a.keys, len(samples), pct(samples, 50), pct(samples, 90),
                     pct(samples, 99), samples[-1] * 1000, wall))
            print("       " + signing.line("sign-up"))
            print("       " + keying.line("keys") + ", per key: bbs %.3f ms, callers %.3f ms"
                  % ((keying.user + keying.system) * 1000 / len(samples),
                     keying.drivers * 1000 / len(samples)))
        if len(results) == 2:
            ratio = pct(results["web"], 99) / pct(results["telnet"], 99)
            print("web/telnet p99 ratio: %.2f (goal: at most 1.2)" % ratio)
    finally:
        stop_board(proc)


# Capacity: Telnet callers over worker processes, at the lightbar.

async def one_caller(port, handle, keys, results):
    c = TelnetCaller()
    try:
        await c.open(port)
        await sign_up(c, handle, handle + " Load")
        c.send("M\r")
        await c.expect(handle + "> ")
        c.send("A\r")
        await c.expect(LIGHTBAR_HINT)
        results["reached"] += 1
        for i in range(keys):
            results["times"].append(await c.redraw_time(b"\x1b[B" if i % 2 == 0 else b"\x1b[A"))
        return c  # held open until every caller is done
    except Exception as e:  # noqa: BLE001 - every failure is counted, not raised
        tail = bytes(c.buf[-160:]) if hasattr(c, "buf") else b""
        results["failed"].append("%s: %r %r" % (handle, e, tail))
        return None


def worker(port, handles, keys, at_lightbar, release, out):
    async def run():
        results = {"reached": 0, "times": [], "failed": []}
        calls = await asyncio.gather(*(one_caller(port, h, keys, results) for h in handles))
        results["cpu"] = time.process_time()
        at_lightbar.put((results["reached"], len(results["failed"])))
        # Everyone stays online until the parent has measured memory.
        await asyncio.get_running_loop().run_in_executor(None, release.wait)
        for c in calls:
            if c:
                c.close()
        out.put(results)

    asyncio.run(run())


def vmrss_kb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def run_capacity(a, bbs, root):
    (port,) = free_ports(1)
    os.makedirs(os.path.join(root, "screens"))
    with open(os.path.join(root, "screens/welcome.ans"), "w") as f:
        f.write("Hello\r\n")
    config = (
        "bbs: {name: Load Board, menus_dir: %s/configs/menus, screens_dir: %s/screens}\n"
        "database: {path: %s/data/q.sqlite}\n"
        "telnet: {addr: \"127.0.0.1:%d\", max_connections: %d}\n"
        "ssh: {enabled: false}\n"
        "web: {enabled: false}\n"
        "security: {approve_new_users: false, max_connections_per_ip: %d}\n"
        % (ROOT, root, root, port, a.cap, a.callers + 10))
    proc = start_board(bbs, root, config, ["telnet server listening"])
    try:
        before = vmrss_kb(proc.pid)
        handles = ["load%04d" % i for i in range(a.callers)]
        at_lightbar, out = multiprocessing.Queue(), multiprocessing.Queue()
        release = multiprocessing.Event()
        cpu = Cpu(proc.pid)
        began = time.monotonic()
        procs = [multiprocessing.Process(
            target=worker, args=(port, handles[w::a.workers], a.keys, at_lightbar, release, out))
            for w in range(a.workers)]
        for p in procs:
            p.start()
        reached = failed = 0
        for _ in procs:
            r, fl = at_lightbar.get()
            reached, failed = reached + r, failed + fl
        took = time.monotonic() - began
        during = vmrss_kb(proc.pid)
        bbs_cpu = cpu_seconds(proc.pid)
        release.set()
        times, failures, drivers = [], [], 0.0
        for _ in procs:
            r = out.get()
            times += r["times"]
            failures += r["failed"]
            drivers += r["cpu"]
        for p in procs:
            p.join()
        # The bbs's share up to the moment every caller was done; the
        # drivers' as each worker finished its callers.
        cpu.stop(drivers, bbs_cpu)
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
        print(cpu.line("run") + " (%d worker(s))" % a.workers)
    finally:
        stop_board(proc)


def start_board(bbs, root, config, ready):
    with open(os.path.join(root, "bbs.yaml"), "w") as f:
        f.write(config)
    err = open(os.path.join(root, "bbs.err"), "w")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    proc = subprocess.Popen([bbs, "-config", os.path.join(root, "bbs.yaml")], cwd=root,
                            stderr=err, env=env)
    for _ in range(200):
        log = open(os.path.join(root, "bbs.err")).read()
        if all(r in log for r in ready):
            return proc
        time.sleep(0.05)
    proc.kill()
    sys.exit("bbs did not start: " + open(os.path.join(root, "bbs.err")).read())


def stop_board(proc):
    proc.terminate()
    proc.wait(timeout=20)


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--mode", choices=["both", "telnet", "web", "capacity"], default="both")
    ap.add_argument("--callers", type=int, help="default: 200, capacity 500")
    ap.add_argument("--keys", type=int, default=20)
    ap.add_argument("--cap", type=int, default=600, help="capacity: telnet.max_connections")
    ap.add_argument("--workers", type=int, default=2, help="capacity: driver processes")
    ap.add_argument("--bbs", default="")
    a = ap.parse_args()
    if a.callers is None:
        a.callers = 500 if a.mode == "capacity" else 200
    bbs = os.path.abspath(a.bbs) if a.bbs else ""
    if not bbs:
        subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release", "--target", "bbs"], cwd=ROOT,
                       check=True, stdout=subprocess.DEVNULL)
        bbs = os.path.join(ROOT, "build/release/apps/bbs/bbs")
    root = tempfile.mkdtemp(prefix="caller-load.")
    try:
        if a.mode == "capacity":
            run_capacity(a, bbs, root)
        else:
            run_side_by_side(a, bbs, root)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
