#!/usr/bin/python3
"""Heap allocations of the controller per unit and cycle, over Modbus TCP
against the simulated unit, in rule modes 2, 1 and 5, without outputs and
with --history and --snapshot; and the memory (peak resident set) each unit
adds, with many units in mode 5 on one line, without outputs, with the files
and with --http and --control.

Each case runs kivrel-host twice, for a few cycles and for many more, with
every allocation counted (build/libkivrel_allocation_count.so loaded with
LD_PRELOAD); the difference divided by the extra cycles leaves start-up and
shut-down out. With the outputs the cycles are 0.2 s apart, as at a real
interval, so that each cycle's snapshot file is written (at --interval 0
the files thread writes once for several cycles).

--only allocations leaves the memory out; --check ends with status 1 when an
allocation figure is over its goal (a cheap check after a change to the
polling path or the outputs: bench/controller_allocations.py --only
allocations --check).

Usage: bench/controller_allocations.py [--build build] [--cycles N] [--units N]
       [--only allocations,memory] [--check]
"""
import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def four_level_config():
    """Mode 5: four levels on each of 20 measurements of the snapshot."""
    with open(os.path.join(ROOT, "tests/snapshot/data/plausible.golden.json"), encoding="utf-8") as f:
        snapshot = json.load(f)
    numbers = sorted(k for k, v in snapshot.items() if isinstance(v, float))[:20]
    settings = {}
    for i, name in enumerate(numbers):
        levels = {"ID": "04010010%02d" % (i + 1), "SignalName": name}
        for level, limit, recover, alarm in (("Up", 1000, 999, 2), ("Up2", 2000, 1999, 1),
                                             ("Low", -1000, -999, 2), ("Low2", -2000, -1999, 1)):
            levels[level + "Value"] = limit
            levels[level + "ReconverValue"] = recover
            levels[level + "AlarmLevel"] = alarm
        settings["s%02d" % i] = levels
    return {"appSetting": {"b_mode": 5}, "thresholdSetting": settings}


CONFIGS = {
    2: {"appSetting": {"b_mode": 2}},
    1: {"appSetting": {"b_mode": 1},
        "hostSetting": {"ao": {"0401001001": {"abs_delta": 0.5, "period_minutes": 15}}}},
    5: four_level_config(),
}


# Cycles far enough apart that the files thread writes each cycle's file.
FILES_INTERVAL = "0.2"


def start_simulator(sim):
    process = subprocess.Popen([sim, "--tcp", "127.0.0.1:0"], stdout=subprocess.PIPE,
                               stderr=subprocess.DEVNULL, text=True)
    where = process.stdout.readline().strip()
    if not where:
        sys.exit("controller_allocations.py: the simulated unit did not start")
    return process, where


def allocations(build, where, folder, mode, cycles, outputs):
    config = os.path.join(folder, "m%d.json" % mode)
    count = os.path.join(folder, "count")
    for name in ("history.db", "snapshot.json"):
        if os.path.exists(os.path.join(folder, name)):
            os.remove(os.path.join(folder, name))
    command = [os.path.join(build, "kivrel-host"), "--tcp", where, "--config", config,
               "--interval", FILES_INTERVAL if outputs else "0", "--cycles", str(cycles)]
    if outputs:
        command += ["--history", "history.db", "--snapshot", "snapshot.json"]
    environment = dict(os.environ, KIVREL_ALLOCATION_COUNT=count,
                       LD_PRELOAD=os.path.join(build, "libkivrel_allocation_count.so"))
    result = subprocess.run(command, cwd=folder, env=environment, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("kivrel-host failed (%d): %s" % (result.returncode, result.stderr))
    with open(count) as f:
        return int(f.read())


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def peak_kib(build, where, folder, units, outputs):
    """The controller's peak resident set with that many units, two cycles
    each; outputs: none, "files" (--history and a --snapshot per unit) or
    "served" (--http and --control)."""
    listed = [{"device_id": i + 1, "tcp": where, "config": CONFIGS[5]} for i in range(units)]
    if outputs == "files":
        for unit in listed:
            unit["snapshot"] = "snapshot-%d.json" % unit["device_id"]
    with open(os.path.join(folder, "units.json"), "w", encoding="utf-8") as f:
        json.dump(listed, f, ensure_ascii=False)
    command = ["/usr/bin/time", "-f", "%M", os.path.join(build, "kivrel-host"), "--units",
               "units.json", "--interval", "0", "--cycles", "2", "--quiet"]
    if outputs == "files":
        command += ["--history", "history.db"]
    if outputs == "served":
        if os.path.exists(os.path.join(folder, "control.sock")):
            os.remove(os.path.join(folder, "control.sock"))
        command += ["--http", "127.0.0.1:%d" % free_port(), "--control", "control.sock"]
    result = subprocess.run(command, cwd=folder, stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    if result.returncode != 0:
        sys.exit("kivrel-host failed (%d): %s" % (result.returncode, result.stderr))
    return int(result.stderr.strip().splitlines()[-1])


def measure_allocations(build, where, folder, cycles):
    """Prints the allocations per unit and cycle; returns the cases over their goal."""
    few = 10
    over = []
    print("controller allocations per unit and cycle, over TCP, %d cycles" % cycles)
    print("%-28s %8s %8s %8s   goal" % ("", "mode 2", "mode 1", "mode 5"))
    for outputs, label, goal in ((False, "no outputs", 5), (True, "--history and --snapshot", 2)):
        figures = []
        for mode in (2, 1, 5):
            base = allocations(build, where, folder, mode, few, outputs)
            more = allocations(build, where, folder, mode, few + cycles, outputs)
            figures.append((more - base) / cycles)
            if figures[-1] > goal:
                over.append("%s in mode %d" % (label, mode))
        print("%-28s %8.1f %8.1f %8.1f   <= %d" % (label, *figures, goal))
        sys.stdout.flush()
    return over


def measure_memory(build, where, folder, units):
    print("memory per unit, %d units in mode 5 on one line, two cycles each" % units)
    for outputs, label, goal in ((None, "no outputs", 96), ("files", "--history and --snapshot", 96),
                                 ("served", "--http and --control", 100)):
        few = peak_kib(build, where, folder, 10, outputs)
        many = peak_kib(build, where, folder, units, outputs)
        print("%-28s %8.1f KiB   goal <= %d KiB" % (label, (many - few) / (units - 10), goal))
        sys.stdout.flush()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--units", type=int, default=1000)
    parser.add_argument("--only", default="allocations,memory")
    parser.add_argument("--check", action="store_true",
                        help="exit with status 1 when an allocation figure is over its goal")
    args = parser.parse_args()
    only = set(args.only.split(","))
    sim, where = start_simulator(os.path.join(args.build, "kivrel-sim"))
    folder = tempfile.mkdtemp(prefix="kivrel-allocations-")
    try:
        os.makedirs(os.path.join(folder, "ini/unicom"))
        shutil.copy(os.path.join(ROOT, "examples/ini/unicom/kivrel.yaml"),
                    os.path.join(folder, "ini/unicom"))
        for mode, config in CONFIGS.items():
            with open(os.path.join(folder, "m%d.json" % mode), "w", encoding="utf-8") as f:
                json.dump(config, f, ensure_ascii=False)
        over = []
        if "allocations" in only:
            over = measure_allocations(args.build, where, folder, args.cycles)
        if "memory" in only:
            measure_memory(args.build, where, folder, args.units)
    finally:
        sim.terminate()
        sim.wait()
        shutil.rmtree(folder)
    if args.check and over:
        sys.exit("over the goal: " + ", ".join(over))


if __name__ == "__main__":
    main()
