#!/usr/bin/python3
"""Late replies on an RTU line: is any taken for another request's answer,
and how soon does polling recover?

The simulated unit serves marked values (every register holds its own
address, every bit a pattern of its address, nothing moves), so a reply
stored in the wrong place changes the stored block. A first clean cycle gives
the reference block; then the unit answers a share of the requests late, past
the controller's timeout, at line speed, until it has sent --late late
replies. The script prints how many stored blocks differ from the reference
(goal: none), and for each late reply the time until the next completed
cycle against one interval plus one timeout (goal: within it).

Usage: bench/late_replies.py [--late 100] [--rate 0.05] [--timeout 0.3]
                             [--interval 1] [-- more controller options]
"""
import argparse
import os
import re
import signal
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_runs  # noqa: E402

TIME_STAMP = 7  # the block's last bytes, its time stamp


def rtu_options(sim, args):
    return ["--rtu", sim.first, "--baud", "9600", "--timeout", str(args.timeout)]


def reference_block(args):
    sim = line_runs.simulator(["--pty", "--marked-values", "--line-speed", "9600"])
    directory = line_runs.run_directory()
    history = os.path.join(directory, "reference.db")
    host = line_runs.controller(rtu_options(sim, args) + ["--cycles", "1", "--history", history],
                                directory)
    host.wait(60)
    sim.signal(signal.SIGTERM)
    sim.wait()
    blocks = line_runs.stored_blocks(history)
    if not blocks:
        raise SystemExit("no reference cycle: " + "\n".join(line for _, line in host.lines))
    return blocks[0][:-TIME_STAMP]


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--late", type=int, default=100)
    parser.add_argument("--rate", type=float, default=0.05)
    parser.add_argument("--timeout", type=float, default=0.3)
    parser.add_argument("--late-ms", type=int, default=0,
                        help="how late (default: twice the timeout)")
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=1)
    args, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"]
    late_ms = args.late_ms or int(args.timeout * 2000)

    line_runs.say("a clean cycle for the reference block ...")
    reference = reference_block(args)
    line_runs.say(f"{args.late} late replies ({late_ms} ms late, timeout {args.timeout} s, "
                  f"{args.rate * 100:g} % of the requests, interval {args.interval} s) ...")
    sim = line_runs.simulator(["--pty", "--marked-values", "--line-speed", "9600",
                               "--late-rate", str(args.rate), "--late-ms", str(late_ms),
                               "--seed", str(args.seed)])
    directory = line_runs.run_directory()
    history = os.path.join(directory, "history.db")
    host = line_runs.controller(rtu_options(sim, args) + ["--interval", str(args.interval),
                                                          "--history", history] + extra,
                                directory)
    shown = 0
    while len(sim.matching("late reply")) < args.late and host.process.poll() is None:
        time.sleep(1)
        late = len(sim.matching("late reply"))
        if late >= shown + 10:
            shown = late - late % 10
            done = len(host.matching(line_runs.DONE.pattern))
            line_runs.say(f"  {late} late replies sent, {done} cycles done")
    time.sleep(args.interval + args.timeout + late_ms / 1000)  # the last one's recovery
    host.signal(signal.SIGINT)
    host.wait()
    sim.signal(signal.SIGTERM)
    sim.wait()

    blocks = line_runs.stored_blocks(history)
    wrong = [i for i, block in enumerate(blocks) if block[:-TIME_STAMP] != reference]
    line_runs.say(f"stored blocks: {len(blocks)}, differing from the reference: {len(wrong)} "
                  f"(goal: none)" + (f", first at cycle {wrong[0] + 1}" if wrong else ""))

    faults = [at for at, _ in sim.matching("late reply")][:args.late]
    done = [at for at, _ in host.matching(line_runs.DONE.pattern)]
    bound = args.interval + args.timeout
    waits = []
    for at in faults:
        after = [d for d in done if d > at]
        waits.append(after[0] - at if after else float("inf"))
    within = sum(1 for w in waits if w <= bound)
    finite = sorted(w for w in waits if w != float("inf"))
    line_runs.say(f"late replies: {len(faults)}; the next cycle completed within one interval "
                  f"plus one timeout ({bound:g} s) after {within} of them (goal: all)")
    if finite:
        line_runs.say(f"  time to the next completed cycle: median {finite[len(finite) // 2]:.2f} s, "
                      f"longest {finite[-1]:.2f} s; never: {len(waits) - len(finite)}")
    failures = host.matching(r"failed|abandoned")
    line_runs.say(f"controller failure lines: {len(failures)}")
    for _, line in failures[:5]:
        line_runs.say(f"  {line}")
    for _, line in sim.matching(r"unit \d+: \d+ requests"):
        line_runs.say(f"  {line}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
