#!/usr/bin/env python3
"""The running mailer daemon receiving from a real binkd, side by side with
binkd receiving from binkd, in the same run, on 127.0.0.1.

A one-shot `binkd -p` poll delivers the same files to
  ours:  the `mailer` daemon listening for calls (files kept durable before
         M_GOT, packets tossed into SQLite)
  peer:  `binkd -s` answering (plus `crashmail` tossing into JAM for mail)
Cases: 1 x 200 MB (binkd oblksize 4096 and 32767), 2000 x 10 kB, and
10 000 echomail in 10 packets, timed from the poll's start to the last row
stored (ours) or to the end of crashmail's toss (peer). CPU time is given per
side: the answering daemon's own (ours: mailer; peer: binkd -s and its session
child, plus crashmail) and the calling binkd's.

  bench/mailer_vs_binkd.py [runs] [case ...]
      runs: default 3 (medians are reported); cases: any of big4096,
      big32767, small, toss (default all). The load average is printed with
      the figures: the ratios and CPU times of one run are what to compare.
      QUORVALIS_MAILER_BEFORE=path/to/mailer runs an earlier build beside
      this one in the same rounds (columns "before").

Needs binkd and crashmail on PATH and a release build of the mailer
(built here with the release preset).
"""
import os
import resource
import shutil
import socket
import sqlite3
import statistics
import struct
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RUNS = int(sys.argv[1]) if len(sys.argv) > 1 else 3
ONLY = set(sys.argv[2:])
TICK = os.sysconf("SC_CLK_TCK")
# An earlier build of the mailer to run beside this one in the same rounds.
BEFORE = os.environ.get("QUORVALIS_MAILER_BEFORE")


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def wait_listen(port, timeout=30):
    end = time.time() + timeout
    while time.time() < end:
        try:
            socket.create_connection(("127.0.0.1", port), 0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError("nothing listens on %d" % port)


def proc_cpu(pid):
    """utime+stime of a process and its reaped children, in seconds."""
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return sum(int(x) for x in fields[11:15]) / TICK


def run_timed(argv, want_output=False):
    """Runs a command; returns (wall seconds, cpu seconds of it and its children[, stdout])."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    t0 = time.monotonic()
    r = subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                       text=True)
    wall = time.monotonic() - t0
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
    return (wall, cpu, r.stdout) if want_output else (wall, cpu)


def binkd_cfg(d, self_addr, peer, host, oblk, listen=None):
    for sub in ("outb", "inb", "inbu", "tmp", "obox"):
        os.makedirs(os.path.join(d, sub), exist_ok=True)
    lines = [
        "domain fidonet %s/outb 2" % d, "address %s@fidonet" % self_addr, 'sysname "Bench"',
        'sysop "Bench"', 'location "Loopback"', "nodeinfo 115200,TCP,BINKP",
        "inbound %s/inb" % d, "inbound-nonsecure %s/inbu" % d, "temp-inbound %s/tmp" % d,
        "log %s/binkd.log" % d, "loglevel 2", "oblksize %d" % oblk,
    ]
    if listen:
        lines.append("listen 127.0.0.1:%d" % listen)
    lines.append("node %s@fidonet %s Secret1 - %s/obox" % (peer, host, d))
    with open(os.path.join(d, "binkd.cfg"), "w") as f:
        f.write("\n".join(lines) + "\n")
    return os.path.join(d, "binkd.cfg")


def packet(index, count, areas):
    """An FTS-0001 (2+) packet from 2:5020/1 to 2:5020/2 holding echomail."""
    t = time.localtime()
    hdr = struct.pack("<13H", 1, 2, t.tm_year, t.tm_mon - 1, t.tm_mday, t.tm_hour, t.tm_min,
                      t.tm_sec, 0, 2, 5020, 5020, 0xFE)
    hdr += b"PKTPW\0\0\0"
    hdr += struct.pack("<4H", 2, 2, 0, 0x0100) + bytes([0, 0]) + struct.pack("<H", 0x0001)
    hdr += struct.pack("<4H", 2, 2, 0, 0) + b"\0\0\0\0"
    assert len(hdr) == 58
    out = [hdr]
    date = time.strftime("%d %b %y  %H:%M:%S", t).encode()
    for i in range(count):
        area = areas[i % len(areas)]
        body = ("AREA:%s\r\x01MSGID: 2:5020/1 %08x\r" % (area, index * 100000 + i)).encode()
        body += (b"Benchmark message text line that is reasonably long.\r" * 8)
        body += b"--- bench\r * Origin: Bench (2:5020/1)\rSEEN-BY: 5020/1 2\r\x01PATH: 5020/1\r"
        out.append(struct.pack("<7H", 2, 1, 2, 5020, 5020, 0, 0) + date + b"\0" + b"All\0" +
                   b"Bench Sender\0" + ("Message %d" % i).encode() + b"\0" + body + b"\0")
    out.append(b"\0\0")
    return b"".join(out)


class Mailer:
    """Our mailer daemon as 2:5020/2, listening, with binkd (2:5020/1) as its link."""

    def __init__(self, binary, d, port):
        self.d = d
        os.makedirs(d, exist_ok=True)
        self.db = os.path.join(d, "data", "quorvalis.sqlite")
        cfg = os.path.join(d, "bbs.yaml")
        with open(cfg, "w") as f:
            f.write(
                "bbs:\n  name: Bench\n  sysop: Bench\n  ftn_addresses: [\"2:5020/2\"]\n"
                "database:\n  path: %s\n"
                "binkp:\n  listen_enabled: true\n  listen_addr: 127.0.0.1:%d\n  uplinks:\n"
                "    - address: 2:5020/1\n      host: 127.0.0.1:1\n      password: Secret1\n"
                "      packet_password: PKTPW\n      network: fidonet\n      hold: true\n"
                % (self.db, port))
        self.proc = subprocess.Popen([binary, "-config", cfg], cwd=d, stdout=subprocess.DEVNULL,
                                     stderr=open(os.path.join(d, "mailer.err"), "w"))
        wait_listen(port)

    def cpu(self):
        return proc_cpu(self.proc.pid)

    def count(self, sql):
        c = sqlite3.connect(self.db, timeout=30)
        try:
            return c.execute(sql).fetchone()[0]
        finally:
            c.close()

    def stop(self):
        self.proc.terminate()
        self.proc.wait(60)


def transfer_to_ours(mailer_bin, work, data_dir, oblk, files_expected, bytes_expected):
    """One poll to our mailer; returns (wall, cpu_answer, cpu_caller)."""
    d = tempfile.mkdtemp(dir=work)
    port = free_port()
    m = Mailer(mailer_bin, os.path.join(d, "ours"), port)
    call = binkd_cfg(os.path.join(d, "call"), "2:5020/1", "2:5020/2", "127.0.0.1:%d" % port, oblk)
    for n in os.listdir(data_dir):
        os.link(os.path.join(data_dir, n), os.path.join(d, "call", "obox", n))
    c0 = m.cpu()
    t0 = time.monotonic()
    _, caller_cpu = run_timed(["binkd", "-p", "-r", "-q", "-P", "2:5020/2@fidonet", call])
    # Received files are durable before M_GOT; their archive rows follow
    # once the session's files are settled, so the clock runs to the last.
    while m.count("SELECT COUNT(*) FROM inbound_archive") < files_expected:
        if time.monotonic() - t0 > 300:
            break
        time.sleep(0.005)
    wall = time.monotonic() - t0
    out = (wall, m.cpu() - c0, caller_cpu)
    got = m.count("SELECT COUNT(*) FROM inbound_archive")
    size = m.count("SELECT SUM(size_bytes) FROM inbound_archive")
    m.stop()
    if got != files_expected or size != bytes_expected:
        raise RuntimeError("ours received %s files, %s bytes" % (got, size))
    shutil.rmtree(d)
    return out


def case_transfer(mailer_bin, work, data_dir, oblk, files_expected, bytes_expected):
    """One poll to ours (and to the earlier build, when given) and one to binkd -s;
    returns {side: (wall, cpu_answer, cpu_caller)}."""
    res = {"ours": transfer_to_ours(mailer_bin, work, data_dir, oblk, files_expected,
                                    bytes_expected)}
    if BEFORE:
        res["before"] = transfer_to_ours(BEFORE, work, data_dir, oblk, files_expected,
                                         bytes_expected)
    # binkd -s.
    d = tempfile.mkdtemp(dir=work)
    port = free_port()
    ans = binkd_cfg(os.path.join(d, "answer"), "2:5020/2", "2:5020/1", "-", oblk, port)
    srv = subprocess.Popen(["binkd", "-s", "-r", "-q", ans], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    wait_listen(port)
    call = binkd_cfg(os.path.join(d, "call"), "2:5020/1", "2:5020/2", "127.0.0.1:%d" % port, oblk)
    for n in os.listdir(data_dir):
        os.link(os.path.join(data_dir, n), os.path.join(d, "call", "obox", n))
    c0 = proc_cpu(srv.pid)
    wall, caller_cpu = run_timed(["binkd", "-p", "-r", "-q", "-P", "2:5020/2@fidonet", call])
    time.sleep(0.2)  # lets binkd -s reap its session child, whose time then counts
    res["peer"] = (wall, proc_cpu(srv.pid) - c0, caller_cpu)
    srv.terminate()
    srv.wait(30)
    inb = os.path.join(d, "answer", "inb")
    n = len(os.listdir(inb))
    if n != files_expected:
        raise RuntimeError("binkd -s received %d files" % n)
    shutil.rmtree(d)
    return res


def toss_in_ours(mailer_bin, work, pkt_dir, messages):
    d = tempfile.mkdtemp(dir=work)
    port = free_port()
    m = Mailer(mailer_bin, os.path.join(d, "ours"), port)
    call = binkd_cfg(os.path.join(d, "call"), "2:5020/1", "2:5020/2", "127.0.0.1:%d" % port, 32767)
    for n in os.listdir(pkt_dir):
        os.link(os.path.join(pkt_dir, n), os.path.join(d, "call", "obox", n))
    c0 = m.cpu()
    t0 = time.monotonic()
    _, caller_cpu = run_timed(["binkd", "-p", "-r", "-q", "-P", "2:5020/2@fidonet", call])
    while m.count("SELECT COUNT(*) FROM messages") < messages:
        if time.monotonic() - t0 > 300:
            raise RuntimeError("ours stored only %d" % m.count("SELECT COUNT(*) FROM messages"))
        time.sleep(0.005)
    wall = time.monotonic() - t0
    out = (wall, m.cpu() - c0, caller_cpu)
    m.stop()
    shutil.rmtree(d)
    return out


def case_toss(mailer_bin, work, pkt_dir, messages):
    res = {"ours": toss_in_ours(mailer_bin, work, pkt_dir, messages)}
    if BEFORE:
        res["before"] = toss_in_ours(BEFORE, work, pkt_dir, messages)

    d = tempfile.mkdtemp(dir=work)
    port = free_port()
    ans_dir = os.path.join(d, "answer")
    ans = binkd_cfg(ans_dir, "2:5020/2", "2:5020/1", "-", 32767, port)
    srv = subprocess.Popen(["binkd", "-s", "-r", "-q", ans], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    wait_listen(port)
    call = binkd_cfg(os.path.join(d, "call"), "2:5020/1", "2:5020/2", "127.0.0.1:%d" % port, 32767)
    for n in os.listdir(pkt_dir):
        os.link(os.path.join(pkt_dir, n), os.path.join(d, "call", "obox", n))
    cm = os.path.join(d, "cm")
    for sub in ("out", "tmp", "pkt", "msg"):
        os.makedirs(os.path.join(cm, sub))
    with open(os.path.join(cm, "prefs"), "w") as f:
        f.write('SYSOP "Bench"\nLOGFILE "%s/log"\nLOGLEVEL 1\nINBOUND "%s/inb"\n'
                'OUTBOUND "%s/out"\nTEMPDIR "%s/tmp"\nPACKETDIR "%s/pkt"\n'
                'DUPEFILE "%s/dupes" 20000\nDUPEMODE BAD\nAKA 2:5020/2\nDOMAIN "fidonet"\n'
                'NODE 2:5020/1 "" "PKTPW"\nNETMAIL "NETMAIL" 2:5020/2 JAM "%s/msg/NETMAIL"\n'
                'AREA "BAD" 2:5020/2 JAM "%s/msg/BAD"\n'
                % (cm, ans_dir, cm, cm, cm, cm, cm, cm))
        for i in range(10):
            f.write('AREA "BENCH%d" 2:5020/2 JAM "%s/msg/BENCH%d"\nEXPORT %%2:5020/1\n'
                    % (i, cm, i))
    c0 = proc_cpu(srv.pid)
    t0 = time.monotonic()
    _, caller_cpu = run_timed(["binkd", "-p", "-r", "-q", "-P", "2:5020/2@fidonet", call])
    time.sleep(0.05)
    _, cm_cpu, out = run_timed(["crashmail", "SETTINGS", os.path.join(cm, "prefs"), "TOSS"],
                               want_output=True)
    wall = time.monotonic() - t0
    if "Imported messages: %d" % messages not in " ".join(out.split()):
        raise RuntimeError("crashmail did not import every message:\n" + out[-2000:])
    res["peer"] = (wall, proc_cpu(srv.pid) - c0 + cm_cpu, caller_cpu)
    srv.terminate()
    srv.wait(30)
    shutil.rmtree(d)
    return res


def main():
    if not shutil.which("binkd") or not shutil.which("crashmail"):
        sys.exit("binkd and crashmail must be installed")
    subprocess.run(["cmake", "--preset", "release"], cwd=ROOT, check=True,
                   stdout=subprocess.DEVNULL)
    subprocess.run(["cmake", "--build", "--preset", "release", "--target", "mailer", "--", "-j2"],
                   cwd=ROOT, check=True, stdout=subprocess.DEVNULL)
    mailer_bin = os.path.join(ROOT, "build", "release", "apps", "mailer", "mailer")
    work = tempfile.mkdtemp(prefix="mailer-vs-binkd.")
    try:
        big = os.path.join(work, "big")
        small = os.path.join(work, "small")
        pkts = os.path.join(work, "pkts")
        for p in (big, small, pkts):
            os.makedirs(p)
        with open(os.path.join(big, "big.bin"), "wb") as f:
            for _ in range(200):
                f.write(os.urandom(1000000))
        for i in range(2000):
            with open(os.path.join(small, "s%04d.bin" % i), "wb") as f:
                f.write(os.urandom(10000))
        areas = ["BENCH%d" % i for i in range(10)]
        for p in range(10):
            with open(os.path.join(pkts, "%08x.pkt" % (0xB000 + p)), "wb") as f:
                f.write(packet(p, 1000, areas))

        cases = [
            ("big4096", "1 x 200 MB, oblksize 4096",
             lambda: case_transfer(mailer_bin, work, big, 4096, 1, 200000000), 200.0, "MB/s"),
            ("big32767", "1 x 200 MB, oblksize 32767",
             lambda: case_transfer(mailer_bin, work, big, 32767, 1, 200000000), 200.0, "MB/s"),
            ("small", "2000 x 10 kB",
             lambda: case_transfer(mailer_bin, work, small, 32767, 2000, 20000000), 2000.0,
             "files/s"),
            ("toss", "10 000 echomail in 10 packets",
             lambda: case_toss(mailer_bin, work, pkts, 10000), 10000.0, "msgs/s"),
        ]
        cases = [c[1:] for c in cases if not ONLY or c[0] in ONLY]
        load_before = os.getloadavg()
        results = {name: [] for name, _, _, _ in cases}
        for _ in range(RUNS):  # round-robin: load from elsewhere falls on every case alike
            for name, fn, _, _ in cases:
                results[name].append(fn())
        load_after = os.getloadavg()
        print("\nmailer answering binkd -p vs binkd -s answering (+ crashmail toss), "
              "medians of %d; load average %.2f before, %.2f after\n"
              % (RUNS, load_before[0], load_after[0]))
        print("| case | ours | peer | ratio | ours CPU (mailer / calling binkd) "
              "| peer CPU (binkd -s [+crashmail] / calling binkd) |%s"
              % (" before | before ratio | before CPU |" if BEFORE else ""))
        print("|---|---|---|---|---|---|%s" % ("---|---|---|" if BEFORE else ""))
        for name, _, amount, unit in cases:
            rs = results[name]
            ow = statistics.median(r["ours"][0] for r in rs)
            pw = statistics.median(r["peer"][0] for r in rs)
            oc = statistics.median(r["ours"][1] for r in rs)
            occ = statistics.median(r["ours"][2] for r in rs)
            pc = statistics.median(r["peer"][1] for r in rs)
            pcc = statistics.median(r["peer"][2] for r in rs)
            row = ("| %s | %.0f %s | %.0f %s | %.2fx | %.2f s / %.2f s | %.2f s / %.2f s |" %
                   (name, amount / ow, unit, amount / pw, unit, pw / ow, oc, occ, pc, pcc))
            if BEFORE:
                bw = statistics.median(r["before"][0] for r in rs)
                bc = statistics.median(r["before"][1] for r in rs)
                row += " %.0f %s | %.2fx | %.2f s |" % (amount / bw, unit, pw / bw, bc)
            print(row)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
