#!/usr/bin/python3
"""CPU time and system calls the simulated unit spends per answered request.

Starts kivrel-sim, sends it N read requests one after the other (over Modbus
TCP and over RTU on a pseudo-terminal) from a client written here with plain
sockets, and reads the simulator's own CPU time from /proc before and after.
Each is measured twice: with the simulator and the client free to run on any
CPU, and with both on one CPU. On a virtual machine, waking a process that
waits on another CPU costs the waker tens of microseconds of kernel time,
whatever the server does; on one CPU the figure is the simulator's own work.
With --strace, a further round runs under `strace -c` and prints the system
calls per request.

Usage: bench/simulator_cpu.py [--sim build/kivrel-sim] [--requests N] [--strace]
"""
import argparse
import os
import re
import socket
import struct
import subprocess
import sys
import termios
import time
import tty


def crc16(frame):
    crc = 0xFFFF
    for byte in frame:
        crc ^= byte
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return struct.pack("<H", crc)


READ = struct.pack(">BHH", 3, 8001, 40)  # holding registers 8001..8040
REPLY_PDU = 2 + 2 * 40


def cpu_seconds(pid):
    """The process's time on a CPU (user and system), in seconds."""
    with open(f"/proc/{pid}/schedstat") as f:
        return int(f.read().split()[0]) / 1e9


def user_share(pid):
    """The share of the process's CPU time spent in user space so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    user, system = int(fields[11]), int(fields[12])
    return user / (user + system) if user + system else 0.0


class TcpClient:
    def __init__(self, where):
        host, port = where.rsplit(":", 1)
        self.sock = socket.create_connection((host, int(port)))
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.tid = 0

    def request(self):
        self.tid = (self.tid + 1) & 0xFFFF
        self.sock.sendall(struct.pack(">HHHB", self.tid, 0, len(READ) + 1, 1) + READ)
        want = 7 + REPLY_PDU
        got = b""
        while len(got) < want:
            chunk = self.sock.recv(want - len(got))
            if not chunk:
                raise RuntimeError("the simulator closed the connection")
            got += chunk
        if struct.unpack(">H", got[:2])[0] != self.tid or got[7] != 3:
            raise RuntimeError(f"unexpected reply {got.hex()}")


class RtuClient:
    def __init__(self, device):
        self.fd = os.open(device, os.O_RDWR | os.O_NOCTTY)
        tty.setraw(self.fd)
        attributes = termios.tcgetattr(self.fd)
        attributes[6][termios.VMIN] = 1
        attributes[6][termios.VTIME] = 0
        termios.tcsetattr(self.fd, termios.TCSANOW, attributes)
        frame = bytes([1]) + READ
        self.frame = frame + crc16(frame)

    def request(self):
        os.write(self.fd, self.frame)
        want = 1 + REPLY_PDU + 2
        got = b""
        while len(got) < want:
            got += os.read(self.fd, want - len(got))
        if got[:2] != b"\x01\x03" or crc16(got[:-2]) != got[-2:]:
            raise RuntimeError(f"unexpected reply {got.hex()}")


def start(sim, line, cpus):
    process = subprocess.Popen([sim] + line, stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True,
                               preexec_fn=lambda: os.sched_setaffinity(0, cpus))
    where = process.stdout.readline().strip()
    if not where:
        raise RuntimeError("the simulator did not start")
    return process, where


def rounds(client, count, label):
    step = max(1, count // 4)
    for i in range(count):
        client.request()
        if (i + 1) % step == 0:
            print(f"  {label}: {i + 1} of {count} requests", flush=True)


def strace_counts(pid, client, count):
    """System calls per request, from strace -c attached for `count` requests."""
    out = f"/tmp/kivrel-sim-strace-{os.getpid()}.txt"
    tracer = subprocess.Popen(["strace", "-c", "-f", "-o", out, "-p", str(pid)],
                              stderr=subprocess.DEVNULL)
    time.sleep(0.5)  # strace attaches
    rounds(client, count, "under strace")
    tracer.terminate()
    tracer.wait()
    with open(out) as f:
        text = f.read()
    os.unlink(out)
    per_call = {}
    for line in text.splitlines():
        fields = line.split()
        if len(fields) >= 5 and re.fullmatch(r"[\d.]+", fields[0]) and fields[-1] != "total":
            per_call[fields[-1]] = int(fields[3])
    return per_call


def measure(sim, name, line, make_client, count, use_strace, cpus):
    os.sched_setaffinity(0, cpus)
    process, where = start(sim, line, cpus)
    try:
        client = make_client(where)
        for _ in range(min(200, count)):  # warm-up
            client.request()
        before = cpu_seconds(process.pid)
        started = time.monotonic()
        rounds(client, count, name)
        spent = cpu_seconds(process.pid) - before
        wall = time.monotonic() - started
        print(f"{name}: {spent / count * 1e6:.1f} µs simulator CPU per answered request, "
              f"{user_share(process.pid) * 100:.0f} % of it in user space "
              f"({count} requests, {count / wall:.0f} requests/s for the pair)", flush=True)
        if use_strace:
            calls = strace_counts(process.pid, client, min(count, 2000))
            total = sum(calls.values()) / min(count, 2000)
            detail = ", ".join(f"{k} {v / min(count, 2000):.2f}" for k, v in
                               sorted(calls.items(), key=lambda kv: -kv[1]))
            print(f"{name}: {total:.2f} system calls per request ({detail})", flush=True)
    finally:
        process.terminate()
        process.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", default=os.path.join(os.path.dirname(__file__), "..",
                                                      "build", "kivrel-sim"))
    parser.add_argument("--requests", type=int, default=20000)
    parser.add_argument("--strace", action="store_true")
    args = parser.parse_args()
    print("goal: at most 20 µs simulator CPU per answered request", flush=True)
    every_cpu = os.sched_getaffinity(0)
    one_cpu = {max(every_cpu)}
    for placement, cpus in (("any CPU", every_cpu), ("one CPU", one_cpu)):
        measure(args.sim, f"TCP, {placement}", ["--tcp", "127.0.0.1:0"], TcpClient,
                args.requests, args.strace, cpus)
        measure(args.sim, f"RTU, {placement}", ["--pty"], RtuClient, args.requests,
                args.strace, cpus)
    return 0


if __name__ == "__main__":
    sys.exit(main())
