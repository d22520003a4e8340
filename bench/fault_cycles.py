#!/usr/bin/python3
"""The share of polling cycles that complete on a noisy RTU line.

For each fault on its own (lost replies, bad CRCs, SERVER DEVICE BUSY) at a
share of the requests (5 % by default), the controller polls the simulated
unit over a pseudo-terminal until it has completed --cycles cycles, and the
script prints how many cycles failed on the way: completed / (completed +
failed). Failed cycles are counted from the controller's --status file when
it has one, else from its log lines.

Usage: bench/fault_cycles.py [--rate 0.05] [--cycles 200] [--timeout 0.1]
                             [-- more controller options]
"""
import argparse
import json
import os
import re
import signal
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_runs  # noqa: E402

FAULTS = [("lost replies", "--drop-rate"), ("bad CRCs", "--corrupt-rate"),
          ("busy answers", "--exception-rate")]
FAILED_CYCLE = re.compile(r"cycle\b.*\b(failed|abandoned)|\bfailed: ")


def failed_from_status(path):
    try:
        with open(path) as f:
            return line_runs.numbers_named(json.load(f), "fail")
    except (OSError, ValueError):
        return None


def one_fault(name, option, args, extra):
    sim = line_runs.simulator(["--pty", option, str(args.rate), "--seed", str(args.seed)])
    directory = line_runs.run_directory()
    status = os.path.join(directory, "status.json")
    options = ["--rtu", sim.first, "--baud", "9600", "--timeout", str(args.timeout),
               "--interval", str(args.interval), "--cycles", str(args.cycles)]
    use_status = line_runs.controller_has("--status")
    if use_status:
        options += ["--status", status]
    host = line_runs.controller(options + extra, directory)
    step = max(1, args.cycles // 5)
    shown = 0
    while host.process.poll() is None:
        done = len(host.matching(line_runs.DONE.pattern))
        if done >= shown + step:
            shown = done - done % step
            line_runs.say(f"  {name}: {done} of {args.cycles} cycles done")
        try:
            host.process.wait(1)
        except Exception:
            pass
    exit_status = host.wait()
    sim.signal(signal.SIGTERM)
    sim.wait()
    completed = len(host.matching(line_runs.DONE.pattern))
    failed = failed_from_status(status) if use_status else None
    source = "the status file"
    if failed is None:
        failed = len(host.matching(FAILED_CYCLE.pattern))
        source = "the log"
    share = completed / (completed + failed) if completed + failed else 0.0
    injected = [line for _, line in sim.lines if re.search(r"unit \d+: \d+ requests", line)]
    line_runs.say(f"{name} at {args.rate * 100:g} %: {completed} cycles completed, {failed} failed "
                  f"(from {source}): {share * 100:.1f} % completed (goal: at least 99 %); "
                  f"controller exit status {exit_status}")
    for line in injected:
        line_runs.say(f"  {line}")
    return share


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rate", type=float, default=0.05)
    parser.add_argument("--cycles", type=int, default=200)
    parser.add_argument("--timeout", type=float, default=0.1)
    parser.add_argument("--interval", type=float, default=0.05)
    parser.add_argument("--seed", type=int, default=1)
    args, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"]
    for name, option in FAULTS:
        line_runs.say(f"{name}: {args.rate * 100:g} % of the requests, {args.cycles} cycles")
        one_fault(name, option, args, extra)
    return 0


if __name__ == "__main__":
    sys.exit(main())
