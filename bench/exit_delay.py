#!/usr/bin/python3
"""How long the controller takes to end after the last of --cycles.

The controller polls the simulated unit over Modbus TCP for --cycles cycles,
--runs times; for each run the script takes the moment the line "cycle N
done" of the last cycle arrived and the moment the process had ended, and
prints the median and the longest delay between them (goal: at most 5 ms).

Usage: bench/exit_delay.py [--runs 20] [--cycles 3] [-- more controller options]
"""
import argparse
import os
import signal
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_runs  # noqa: E402


def one_run(where, args, extra):
    directory = line_runs.run_directory()
    host = line_runs.controller(["--tcp", where, "--interval", "0", "--cycles",
                                 str(args.cycles)] + extra, directory)
    ended = []

    def wait():
        host.process.wait()
        ended.append(time.monotonic())

    waiter = threading.Thread(target=wait)
    waiter.start()
    waiter.join(60)
    host.wait()
    last = host.matching(rf"cycle {args.cycles} done")
    if not last or not ended:
        raise SystemExit("the run did not end as it should: " +
                         "\n".join(line for _, line in host.lines))
    return ended[0] - last[-1][0]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--cycles", type=int, default=3)
    args, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"]
    sim = line_runs.simulator(["--tcp", "127.0.0.1:0"])
    delays = []
    for run in range(args.runs):
        delays.append(one_run(sim.first, args, extra))
        if (run + 1) % 5 == 0:
            line_runs.say(f"  {run + 1} of {args.runs} runs")
    sim.signal(signal.SIGTERM)
    sim.wait()
    line_runs.say(f"exit after the last cycle: median {statistics.median(delays) * 1000:.1f} ms, "
                  f"longest {max(delays) * 1000:.1f} ms over {args.runs} runs (goal: at most 5 ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
