#!/usr/bin/python3
"""What the outputs cost a site: 1,000 units on 20 lines over Modbus TCP
against simulated units (kivrel-sim, 50 units each), in rule mode 1.

- cpu: the controller's CPU per unit-cycle and the time of a round, without
  outputs and with all of them (--history, a --snapshot per unit, --status,
  --http, --control, --mqtt to a local mosquitto), from a short and a long
  run at --interval 0 so that start-up and shut-down cancel out.
- fsync: fsync calls per round against the files written per round, with
  --history and a --snapshot per unit (strace, fewer units: it slows).
- long: the site at --interval 2 with all outputs, --status included, for
  --minutes: the cycles completed of those scheduled, and the growth of the
  resident set after the first minute.
- journal: the lines a healthy unit logs at the default level, per day at
  the default 5 s interval (the start, each cycle's share, and the hourly
  summary).

Usage: bench/site_outputs.py [--build build] [--units 1000] [--lines 20]
       [--minutes 10] [--only cpu,fsync,long,journal]
"""
import argparse
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_simulators(build, lines, per_line):
    slaves = ",".join(str(n) for n in range(1, per_line + 1))
    started = []
    for _ in range(lines):
        process = subprocess.Popen([os.path.join(build, "kivrel-sim"), "--tcp", "127.0.0.1:0",
                                    "--slave", slaves], stdout=subprocess.PIPE,
                                   stderr=subprocess.DEVNULL, text=True)
        where = process.stdout.readline().strip()
        if not where:
            sys.exit("site_outputs.py: a simulated line did not start")
        started.append((process, where))
    return started


def start_broker(folder):
    port = free_port()
    config = os.path.join(folder, "mosquitto.conf")
    with open(config, "w") as f:
        f.write("listener %d 127.0.0.1\nallow_anonymous true\npersistence false\n" % port)
    broker = subprocess.Popen(["/usr/sbin/mosquitto", "-c", config], stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return broker, "mqtt://127.0.0.1:%d" % port
        except OSError:
            time.sleep(0.05)
    sys.exit("site_outputs.py: mosquitto did not start")


def write_units(folder, simulators, per_line, units, snapshots):
    listed = []
    for n in range(units):
        line, slave = divmod(n, per_line)
        unit = {"device_id": n + 1, "tcp": simulators[line][1], "slave": slave + 1,
                "config": os.path.join(ROOT, "examples", "kivrel.json"), "timeout": 2}
        if snapshots:
            unit["snapshot"] = "snapshots/%d.json" % (n + 1)
        listed.append(unit)
    with open(os.path.join(folder, "units.json"), "w", encoding="utf-8") as f:
        json.dump(listed, f)
    os.makedirs(os.path.join(folder, "snapshots"), exist_ok=True)


def clean(folder):
    for name in os.listdir(folder):
        path = os.path.join(folder, name)
        if name.startswith(("h.db", "s.json", "outbox")) or name == "control.sock":
            os.remove(path)
    shutil.rmtree(os.path.join(folder, "snapshots"), ignore_errors=True)
    os.makedirs(os.path.join(folder, "snapshots"))


def all_outputs(broker_url):
    outputs = ["--history", "h.db", "--status", "s.json", "--http", "127.0.0.1:%d" % free_port(),
               "--control", "control.sock"]
    if broker_url:
        outputs += ["--mqtt", broker_url, "--mqtt-outbox", "outbox.db"]
    return outputs


def run(build, folder, args, wrap=()):
    """CPU seconds (user and system) and wall seconds of one controller run."""
    command = list(wrap) + [os.path.join(build, "kivrel-host"), "--units", "units.json"] + args
    started = time.monotonic()
    process = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    _, err = process.communicate()
    wall = time.monotonic() - started
    if process.returncode != 0:
        sys.exit("kivrel-host failed (%d): %s" % (process.returncode, err[-2000:]))
    return err, wall


def cpu_of(build, folder, args):
    """CPU and wall seconds of a run, the CPU from the child's resource usage."""
    before = os.times()
    err, wall = run(build, folder, args)
    after = os.times()
    return (after.children_user - before.children_user +
            after.children_system - before.children_system), wall, err


def measure_cpu(build, folder, units, broker_url, few, many):
    print("CPU per unit-cycle and round time, %d units, --interval 0" % units)
    figures = {}
    for label, outputs in (("without outputs", []), ("with all outputs", None)):
        samples = []
        for cycles in (few, many):
            clean(folder)
            chosen = all_outputs(broker_url) if outputs is None else outputs
            cpu, wall, _ = cpu_of(build, folder, ["--interval", "0", "--cycles", str(cycles),
                                                  "--quiet"] + chosen)
            samples.append((cpu, wall))
        extra = many - few
        cpu_us = (samples[1][0] - samples[0][0]) / (extra * units) * 1e6
        round_ms = (samples[1][1] - samples[0][1]) / extra * 1e3
        figures[label] = (cpu_us, round_ms)
        print("  %-18s %8.1f us CPU per unit-cycle   %8.1f ms per round" % (label, cpu_us, round_ms))
        sys.stdout.flush()
    base, full = figures["without outputs"], figures["with all outputs"]
    print("  all outputs / without: CPU %.2fx (goal <= 1.5), round %.2fx (goal <= 1.2)"
          % (full[0] / base[0], full[1] / base[1]))


def measure_fsync(build, folder, cycles):
    clean(folder)
    err, _ = run(build, folder, ["--interval", "0", "--cycles", str(cycles), "--quiet",
                                 "--history", "h.db"],
                 wrap=["strace", "-f", "-c", "-e", "trace=fsync,fdatasync,rename,renameat,renameat2"])
    calls = {}
    for line in err.splitlines():
        fields = line.split()
        if len(fields) >= 5 and fields[-1] in ("fsync", "fdatasync", "rename", "renameat",
                                               "renameat2"):
            calls[fields[-1]] = calls.get(fields[-1], 0) + int(fields[3])
    syncs = calls.get("fsync", 0) + calls.get("fdatasync", 0)
    renames = calls.get("rename", 0) + calls.get("renameat", 0) + calls.get("renameat2", 0)
    print("fsync calls with --history and a --snapshot per unit, %d cycles (strace)" % cycles)
    print("  %.1f fsync calls per round, %.1f files replaced per round, plus the history"
          % (syncs / cycles, renames / cycles))
    print("  goal: <= one per file written")


def completed_cycles(folder):
    """The cycles the status file counts, all units together; 0 before it is there."""
    try:
        with open(os.path.join(folder, "s.json")) as f:
            return sum(unit["cycles_completed"] for unit in json.load(f))
    except (OSError, ValueError):
        return 0


def resident_kib(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def measure_long(build, folder, units, broker_url, minutes, interval):
    clean(folder)
    command = [os.path.join(build, "kivrel-host"), "--units", "units.json", "--interval",
               str(interval), "--quiet"] + all_outputs(broker_url)
    process = subprocess.Popen(command, cwd=folder, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)
    # Scheduled from the first round on: the units' start-up (reading their
    # rule files, connecting) is not polling time.
    while completed_cycles(folder) == 0:
        if process.poll() is not None:
            sys.exit("kivrel-host ended: " + process.stderr.read()[-2000:])
        time.sleep(0.2)
    started = time.monotonic()
    at_start = completed_cycles(folder)
    samples = []
    while time.monotonic() - started < minutes * 60:
        time.sleep(10)
        if process.poll() is not None:
            sys.exit("kivrel-host ended: " + process.stderr.read()[-2000:])
        samples.append((time.monotonic() - started, resident_kib(process.pid)))
        print("  %5.0f s  %8.1f MB resident" % (samples[-1][0], samples[-1][1] / 1024))
        sys.stdout.flush()
    elapsed = time.monotonic() - started
    completed = completed_cycles(folder) - at_start
    process.terminate()
    _, err = process.communicate()
    scheduled = units * int(elapsed / interval)
    after_minute = [kib for at, kib in samples if at >= 60]
    growth = (max(after_minute) - after_minute[0]) / after_minute[0] * 100 if after_minute else 0
    print("%d units, --interval %g, all outputs and --status, %.1f minutes" %
          (units, interval, elapsed / 60))
    print("  cycles completed of those scheduled: %d of %d, %.2f %% (goal >= 99.9 %%)"
          % (completed, scheduled, 100.0 * completed / scheduled))
    print("  resident set after the first minute: %.1f MB, at most %.1f MB, growth %.2f %% "
          "(goal <= 2 %%)" % (after_minute[0] / 1024, max(after_minute) / 1024, growth)
          if after_minute else "  (shorter than a minute)")
    warnings = [line for line in err.splitlines() if " warning " in line or " error " in line]
    print("  warnings and errors logged: %d" % len(warnings))
    for line in warnings[:5]:
        print("    " + line)


def measure_journal(build, folder, simulator):
    with open(os.path.join(folder, "one.json"), "w") as f:
        json.dump([{"device_id": 1, "tcp": simulator, "config":
                    os.path.join(ROOT, "examples", "kivrel.json")}], f)
    counts = {}
    for cycles in (10, 210):
        result = subprocess.run([os.path.join(build, "kivrel-host"), "--units", "one.json",
                                 "--interval", "0", "--cycles", str(cycles)], cwd=folder,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if result.returncode != 0:
            sys.exit("kivrel-host failed: " + result.stderr)
        counts[cycles] = len(result.stderr.splitlines()) + len(result.stdout.splitlines())
    per_cycle = (counts[210] - counts[10]) / 200
    start = counts[10] - 10 * per_cycle
    per_day = start + per_cycle * 86400 / 5 + 24
    print("journal lines of a healthy unit at the default level")
    print("  %.0f at the start, %.3f per cycle, 24 hourly summaries: %.0f a day at 5 s cycles "
          "(goal <= 30)" % (start, per_cycle, per_day))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--units", type=int, default=1000)
    parser.add_argument("--lines", type=int, default=20)
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--interval", type=float, default=2)
    parser.add_argument("--only", default="cpu,fsync,long,journal")
    parser.add_argument("--no-mqtt", action="store_true", help="leave --mqtt out of all outputs")
    args = parser.parse_args()
    only = set(args.only.split(","))
    per_line = (args.units + args.lines - 1) // args.lines
    folder = tempfile.mkdtemp(prefix="kivrel-site-")
    simulators = start_simulators(args.build, args.lines, per_line)
    broker = None
    try:
        os.makedirs(os.path.join(folder, "ini", "unicom"))
        shutil.copy(os.path.join(ROOT, "examples", "ini", "unicom", "kivrel.yaml"),
                    os.path.join(folder, "ini", "unicom"))
        broker_url = None
        if os.path.exists("/usr/sbin/mosquitto") and not args.no_mqtt:
            broker, broker_url = start_broker(folder)
        if "cpu" in only:
            write_units(folder, simulators, per_line, args.units, True)
            measure_cpu(args.build, folder, args.units, broker_url, 5, 25)
        if "fsync" in only:
            write_units(folder, simulators, per_line, min(args.units, 100), True)
            measure_fsync(args.build, folder, 10)
        if "long" in only:
            write_units(folder, simulators, per_line, args.units, True)
            measure_long(args.build, folder, args.units, broker_url, args.minutes, args.interval)
        if "journal" in only:
            measure_journal(args.build, folder, simulators[0][1])
    finally:
        for process, _ in simulators:
            process.terminate()
            process.wait()
        if broker:
            broker.terminate()
            broker.wait()
        shutil.rmtree(folder)


if __name__ == "__main__":
    main()
