#!/usr/bin/env python3
"""How many cycles per second kivrel-host replay plays back on one core.

Records a history of CYCLES cycles of one unit in rule mode 1 (the sample
configuration and rule file) against the simulated unit as fast as it
answers, then replays it a few times pinned to one core and prints the best
figure, as the replay itself measured it. Run from the source tree after a
build:  bench/replay_speed.py [CYCLES]
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
BUILD = os.path.join(ROOT, "build")
CONFIG = os.path.join(ROOT, "examples", "kivrel.json")
RUNS = 5


def record(directory, cycles):
    sim = subprocess.Popen([os.path.join(BUILD, "kivrel-sim"), "--tcp", "127.0.0.1:0"],
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        address = sim.stdout.readline().strip()
        print(f"recording {cycles} cycles from the simulated unit at {address}...", flush=True)
        subprocess.run([os.path.join(BUILD, "kivrel-host"), "--tcp", address, "--interval", "0",
                        "--cycles", str(cycles), "--config", CONFIG, "--history", "h.db",
                        "--quiet"], cwd=directory, check=True, stdout=subprocess.DEVNULL)
    finally:
        sim.terminate()
        sim.wait()


def replay(directory, core):
    done = subprocess.run(["taskset", "-c", str(core), os.path.join(BUILD, "kivrel-host"),
                           "replay", "h.db", "--config", CONFIG],
                          cwd=directory, check=True, stdout=subprocess.DEVNULL,
                          stderr=subprocess.PIPE, text=True)
    found = re.search(r"replayed (\d+) cycles of unit \d+ in ([0-9.e-]+) s", done.stderr)
    if not found:
        sys.exit("no closing line from the replay: " + done.stderr)
    return int(found.group(1)), float(found.group(2))


def main():
    cycles = int(sys.argv[1]) if len(sys.argv) > 1 else 5000
    core = sorted(os.sched_getaffinity(0))[-1]
    directory = tempfile.mkdtemp(prefix="kivrel-replay-")
    try:
        os.makedirs(os.path.join(directory, "ini", "unicom"))
        shutil.copy(os.path.join(ROOT, "examples", "ini", "unicom", "kivrel.yaml"),
                    os.path.join(directory, "ini", "unicom"))
        record(directory, cycles)
        figures = []
        for run in range(RUNS):
            played, seconds = replay(directory, core)
            figures.append(played / seconds)
            print(f"run {run + 1}: {played} cycles in {seconds:.3f} s, "
                  f"{played / seconds:.0f} cycles/s", flush=True)
        print(f"best: {max(figures):.0f} cycles per second on core {core} (goal: 5000)")
    finally:
        shutil.rmtree(directory)


if __name__ == "__main__":
    main()
