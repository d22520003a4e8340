#!/usr/bin/python3
"""kill -9 at random moments with --history: is every cycle reported as done
stored, does the file stay sound, and are no temporary files left?

The controller polls the simulated unit over Modbus TCP with --history and
--snapshot and is killed with SIGKILL at a random moment, --kills times; it
is started again on the same files each time. After each kill the script
counts the cycles the controller reported as done against the blocks the
history holds (goal: none missing), runs PRAGMA integrity_check (goal: ok),
and once the next run has started, lists the files in its directory that are
neither the history, its journal files, the snapshot nor the rule folder
(goal: none).

Usage: bench/kill_history.py [--kills 100] [--interval 0.2] [--seed 1]
                             [-- more controller options]
"""
import argparse
import os
import random
import signal
import sqlite3
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_runs  # noqa: E402

KEPT = {"history.db", "history.db-wal", "history.db-shm", "history.db-journal",
        "snapshot.json", "ini"}


def integrity(path):
    db = sqlite3.connect(path)
    try:
        return db.execute("PRAGMA integrity_check").fetchone()[0]
    finally:
        db.close()


def leftovers(directory):
    return sorted(name for name in os.listdir(directory) if name not in KEPT)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--kills", type=int, default=100)
    parser.add_argument("--interval", type=float, default=0.2)
    parser.add_argument("--seed", type=int, default=1)
    args, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"]
    chance = random.Random(args.seed)

    sim = line_runs.simulator(["--tcp", "127.0.0.1:0"])
    directory = line_runs.run_directory()
    history = os.path.join(directory, "history.db")
    options = ["--tcp", sim.first, "--interval", str(args.interval), "--history", history,
               "--snapshot", os.path.join(directory, "snapshot.json")] + extra
    reported = 0
    deficit = 0  # reported cycles not stored so far
    missing_after = []
    unsound = []
    left = []
    for kill in range(1, args.kills + 1):
        host = line_runs.controller(options, directory)
        started = time.monotonic()
        # the previous kill's leftovers must be gone once this run has started
        while not host.matching(line_runs.DONE.pattern) and time.monotonic() - started < 10:
            time.sleep(0.01)
        if kill > 1 and leftovers(directory):
            left.append((kill - 1, leftovers(directory)))
        time.sleep(chance.uniform(0, 3 * args.interval))
        host.signal(signal.SIGKILL)
        host.wait()
        reported += len(host.matching(line_runs.DONE.pattern))
        stored = len(line_runs.stored_blocks(history))
        if reported - stored > deficit:
            missing_after.append((kill, reported - stored - deficit))
        deficit = max(deficit, reported - stored)
        check = integrity(history)
        if check != "ok":
            unsound.append((kill, check))
        if kill % 10 == 0:
            line_runs.say(f"  {kill} kills: {reported} cycles reported done, {stored} stored")
    host = line_runs.controller(options + ["--cycles", "1"], directory)
    host.wait(30)
    if leftovers(directory):
        left.append((args.kills, leftovers(directory)))
    sim.signal(signal.SIGTERM)
    sim.wait()

    stored = len(line_runs.stored_blocks(history))
    line_runs.say(f"kills: {args.kills}; cycles reported done: {reported}, stored: {stored}")
    line_runs.say(f"kills after which a reported cycle was missing: {len(missing_after)} (goal: none)"
                  + (f", e.g. after kill {missing_after[0][0]}: {missing_after[0][1]} missing"
                     if missing_after else ""))
    line_runs.say(f"integrity_check not ok: {len(unsound)} (goal: none)"
                  + (f", e.g. after kill {unsound[0][0]}: {unsound[0][1]}" if unsound else ""))
    line_runs.say(f"runs that found files left by the kill before: {len(left)} (goal: none)"
                  + (f", e.g. after kill {left[0][0]}: {', '.join(left[0][1])}" if left else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
