#!/usr/bin/python3
"""Late replies on an RTU line: is any taken for another request's answer,
and how soon does polling recover?

The simulated unit serves marked values (every register holds its own
address, every bit a pattern of its address, nothing moves), so a reply
stored in the wrong place changes the stored block. A first clean cycle gives
the reference block. Then two runs, each until the unit has sent --late late
replies (held --late-ms past the normal exchange, beyond the controller's
timeout), at line speed:

  isolated  every --every-th answered request is late: each late reply is a
            fault of its own, followed by clean cycles (53 is prime to the 24
            requests of a cycle, and to the 25 of a cycle with one request
            sent again, so the fault falls on each request of the cycle in
            turn);
  at rate   a share --rate of the requests is late, at random: at 5 % most
            cycles hold one late reply and a third hold two or more.

For each run the script prints how many stored blocks differ from the
reference (goal: none) and, for each late reply, the time from the moment the
unit received the late request to the first cycle completed after it,
against one interval plus one timeout (goal: within it). It also prints the
least that time can be on this line: the rest of the faulted cycle at line
speed plus the lateness of each late reply in it, which no controller can
beat, since the unit holds the line until its late reply is out. What the
controller adds is the measured time less that least time.

Usage: bench/late_replies.py [--late 100] [--every 53] [--rate 0.05]
                             [--timeout 0.3] [--late-ms 600] [--interval 1]
                             [--baud 9600] [-- more controller options]
--every 0 or --rate 0 leaves that run out.
"""
import argparse
import os
import re
import signal
import statistics
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_runs  # noqa: E402

TIME_STAMP = 7  # the block's last bytes, its time stamp
DONE_IN = re.compile(r"cycle (\d+) done in ([0-9.e+-]+) s")
LATE = "late reply to request"
READ_DELAY = 0.05  # at most, from a cycle's end to its line being read here


def simulator(args, faults):
    return line_runs.simulator(["--pty", "--marked-values", "--line-speed", str(args.baud)] +
                               faults)


def rtu_options(sim, args):
    return ["--rtu", sim.first, "--baud", str(args.baud), "--timeout", str(args.timeout)]


def reference_block(args):
    sim = simulator(args, [])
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


def cycles_done(host):
    """(moment it was reported, when it started, seconds it took) of each
    completed cycle."""
    cycles = []
    for at, line in host.matching(DONE_IN.pattern):
        took = float(DONE_IN.search(line).group(2))
        cycles.append((at, at - took, took))
    return cycles


def run(args, reference, faults, late_ms, extra):
    sim = simulator(args, faults + ["--late-ms", str(late_ms), "--seed", str(args.seed)])
    directory = line_runs.run_directory()
    history = os.path.join(directory, "history.db")
    host = line_runs.controller(rtu_options(sim, args) + ["--interval", str(args.interval),
                                                          "--history", history] + extra,
                                directory)
    shown = 0
    started = time.monotonic()
    while len(sim.matching(LATE)) < args.late and host.process.poll() is None:
        time.sleep(1)
        late = len(sim.matching(LATE))
        if late >= shown + 10:
            shown = late - late % 10
            done = len(host.matching(line_runs.DONE.pattern))
            line_runs.say(f"  {late} late replies sent, {done} cycles done, "
                          f"{time.monotonic() - started:.0f} s")
    # Time for the last one's cycle, and the one after it, to complete.
    time.sleep(2 * (args.interval + args.timeout) + late_ms / 1000)
    host.signal(signal.SIGINT)
    host.wait()
    sim.signal(signal.SIGTERM)
    sim.wait()

    blocks = line_runs.stored_blocks(history)
    wrong = [i for i, block in enumerate(blocks) if block[:-TIME_STAMP] != reference]
    line_runs.say(f"  stored blocks: {len(blocks)}, differing from the reference: {len(wrong)} "
                  f"(goal: none)" + (f", first at cycle {wrong[0] + 1}" if wrong else ""))
    report_recovery(args, sim, host, late_ms)
    failures = host.matching(r"failed|abandoned")
    line_runs.say(f"  controller failure lines: {len(failures)}")
    for _, line in failures[:5]:
        line_runs.say(f"    {line}")
    for _, line in sim.matching(r"unit \d+: \d+ requests"):
        line_runs.say(f"  {line}")


def report_recovery(args, sim, host, late_ms):
    every_fault = [at for at, _ in sim.matching(LATE)]
    faults = every_fault[:args.late]
    cycles = cycles_done(host)
    lateness = late_ms / 1000
    clean = [took for _, start, took in cycles
             if not any(start - READ_DELAY <= at <= start + took for at in every_fault)]
    if not clean:
        line_runs.say("  no cycle without a late reply: no clean cycle time to compare with")
        return
    cycle = statistics.median(clean)
    bound = args.interval + args.timeout
    waits, least, after = [], [], []
    for at in faults:
        later = [c for c in cycles if c[0] > at]
        if not later:
            waits.append(float("inf"))
            continue
        done_at, start, _ = later[0]
        waits.append(done_at - at)
        # The cycle's start is worked out from the moment its line was read,
        # a little after the cycle ended: a fault in its first request can
        # seem to come just before it.
        if start - READ_DELAY <= at:  # the faulted cycle itself completed
            in_cycle = sum(1 for f in every_fault if start - READ_DELAY <= f <= done_at)
            least.append(cycle + in_cycle * lateness - max(0.0, at - start))
        if len(later) > 1:
            after.append((later[1][0] - at, later[1][2]))
    within = sum(1 for w in waits if w <= bound)
    finite = sorted(w for w in waits if w != float("inf"))
    line_runs.say(f"  late replies: {len(faults)}; the first cycle completed after the late "
                  f"request came within one interval plus one timeout ({bound:g} s) "
                  f"after {within} of them (goal: all)")
    if finite:
        line_runs.say(f"    time to it: median {statistics.median(finite):.3f} s, "
                      f"longest {finite[-1]:.3f} s; never: {len(waits) - len(finite)}")
    line_runs.say(f"    clean cycle: {cycle:.3f} s; each late reply holds the line "
                  f"{lateness:g} s more")
    if len(least) == len(faults):
        possible = sum(1 for m in least if m <= bound)
        added = sorted(w - m for w, m in zip(waits, least))
        line_runs.say(f"    least possible time (rest of the cycle + lateness): "
                      f"within {bound:g} s for {possible} of them, longest {max(least):.3f} s")
        line_runs.say(f"    added by the controller beyond that: median "
                      f"{statistics.median(added) * 1000:.0f} ms, "
                      f"most {added[-1] * 1000:.0f} ms")
    else:
        line_runs.say(f"    a faulted cycle failed after {len(faults) - len(least)} of them")
    if after:
        took = [t for _, t in after]
        line_runs.say(f"    the cycle after that one took: median {statistics.median(took):.3f} s, "
                      f"longest {max(took):.3f} s; it completed "
                      f"{statistics.median(w for w, _ in after):.3f} s after the late request "
                      f"(median), within {bound:g} s after "
                      f"{sum(1 for w, _ in after if w <= bound)} of them")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--late", type=int, default=100)
    parser.add_argument("--every", type=int, default=53)
    parser.add_argument("--rate", type=float, default=0.05)
    parser.add_argument("--timeout", type=float, default=0.3)
    parser.add_argument("--late-ms", type=int, default=0,
                        help="how late (default: twice the timeout)")
    parser.add_argument("--interval", type=float, default=1.0)
    parser.add_argument("--baud", type=int, default=9600)
    parser.add_argument("--seed", type=int, default=1)
    args, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"]
    late_ms = args.late_ms or int(args.timeout * 2000)

    line_runs.say(f"{args.baud} baud, timeout {args.timeout} s, interval {args.interval} s, "
                  f"{late_ms} ms late, {args.late} late replies a run")
    line_runs.say("a clean cycle for the reference block ...")
    reference = reference_block(args)
    if args.every > 0:
        line_runs.say(f"isolated: one answered request in {args.every} late ...")
        run(args, reference, ["--late-every", str(args.every)], late_ms, extra)
    if args.rate > 0:
        line_runs.say(f"at rate: {args.rate * 100:g} % of the requests late ...")
        run(args, reference, ["--late-rate", str(args.rate)], late_ms, extra)
    return 0


if __name__ == "__main__":
    sys.exit(main())
