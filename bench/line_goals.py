#!/usr/bin/python3
"""The goals of the controller's Modbus lines, measured side by side and
printed as one table:

  late      stored blocks differing from what the unit served, RTU at 9600
            baud, replies late by 0.5, 1, 2 and 3 timeouts past the
            controller's window (its timeout and twice that after it), for
            5 % of the requests and for every 53rd; --cycles each (goal: 0)
  dead      the period of 3 live units on one RTU line at 9600 with a 4th
            unit dead, once it is offline, against the same line without it
            (goal: <= 1.1x)
  halfopen  a gateway frozen with its connection open (SIGSTOP of the
            simulated unit) for --frozen seconds, over Modbus TCP and over
            RTU over TCP: time from its return to the next completed cycle,
            against 2 x timeout + interval (goal: within)
  wire      the period of back-to-back cycles (from the first cycle's end to
            the last's) against the wire limit (each request and reply at 11
            bits a character, 8E1 on both sides, with the silence after it):
            RTU and RTU over TCP at 9600 (goal: <= 1.02x) and at 115200 with
            the 1.75 ms silences (goal: <= 1.05x)
  tcp       the Modbus TCP cycle of kivrel-host, as users run it (no
            --verbose), against build/kivrel_libmodbus_loop doing the same
            reads, both against one simulated unit and timed alike: the wall
            time of a run of --warm-up + --tcp-cycles cycles less that of a
            run of --warm-up, a cycle at a time; the two take turns, --rounds
            times, and the medians are compared (goal: <= 1.15x). Once with
            the unit and the client on one processor (what each side's own
            work costs), once on two (with the wake-ups between processors)

Usage: bench/line_goals.py [late dead halfopen wire tcp] [--cycles 500]
       [--timeout 0.3] [--minutes 4] [--frozen 10] [--rounds 11]
       [--tcp-cycles 1000] [--warm-up 20]
The late runs go in parallel, each on a line of its own.
"""
import argparse
import datetime
import itertools
import math
import os
import re
import signal
import statistics
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_runs  # noqa: E402

TIME_STAMP = 7
DONE_IN = re.compile(r"unit (\d+): cycle (\d+) done in ([0-9.e+-]+) s")
REQUEST = re.compile(r"function (\d+) at (\d+) count (\d+) answered")
LATE_EVERY = 53
FIXED_SILENCES_ABOVE = 19200
# The rules' RTU character: a start bit, 8 data bits, even parity, a stop bit.
CHARACTER = ["--parity", "E"]
CHARACTER_BITS = 11
WIRE_GOALS = {9600: 1.02, 115200: 1.05}
rows = []


def row(measured, figure, goal, met):
    rows.append((measured, figure, goal, "yes" if met else "NO"))
    line_runs.say(f"  {measured}: {figure} (goal {goal})")


def frame_seconds(baud, characters):
    """A frame and the silence after it, by the rules."""
    if baud > FIXED_SILENCES_ABOVE:
        return characters * CHARACTER_BITS / baud + 0.00175
    return (characters + 3.5) * CHARACTER_BITS / baud


def reply_characters(function, count):
    return 5 + ((count + 7) // 8 if function == 1 else 2 * count)


def cycle_requests(where):
    """The reads of one cycle, as the controller sends them to the simulated
    unit at where."""
    host = line_runs.controller(["--tcp", where, "--cycles", "1"], line_runs.run_directory())
    host.wait(60)
    return [tuple(int(g) for g in REQUEST.search(line).groups())
            for _, line in host.matching(REQUEST.pattern)]


def wire_limit(requests, baud):
    return sum(frame_seconds(baud, 8) + frame_seconds(baud, reply_characters(f, c))
               for f, _, c in requests)


def cycle_times(host, unit="1"):
    return [float(m.group(3)) for _, line in host.lines
            for m in [DONE_IN.search(line)] if m and m.group(1) == unit]


def cycle_period(host, unit="1"):
    """From the end of the first cycle to the end of the last, a cycle at a
    time, by the log's own time stamps: the line's whole round, with the
    work between cycles and the silence before each cycle's first request."""
    ends = [datetime.datetime.fromisoformat(line.split()[0]) for _, line in host.lines
            for m in [DONE_IN.search(line)] if m and m.group(1) == unit]
    return (ends[-1] - ends[0]).total_seconds() / (len(ends) - 1)


def timed_run(sim_options, host_options, cycles):
    sim = line_runs.simulator(sim_options)
    directory = line_runs.run_directory()
    host = line_runs.controller(host_options(sim.first) + ["--interval", "0", "--cycles",
                                                          str(cycles)], directory)
    host.wait(600)
    sim.signal(signal.SIGTERM)
    sim.wait()
    return host


def wire(args):
    line_runs.say("wire: cycle time against the wire limit ...")
    sim = line_runs.simulator(["--tcp", "127.0.0.1:0"])
    requests = cycle_requests(sim.first)
    sim.signal(signal.SIGTERM)
    sim.wait()
    for (baud, goal), (name, listen, line) in itertools.product(
            WIRE_GOALS.items(), (("RTU", "--pty", "--rtu"),
                                 ("RTU over TCP", "--rtu-tcp", "--rtu-tcp"))):
        sim_options = [listen] + (["127.0.0.1:0"] if listen == "--rtu-tcp" else [])
        host = timed_run(sim_options + ["--line-speed", str(baud)] + CHARACTER,
                         lambda where: [line, where, "--baud", str(baud)] + CHARACTER,
                         args.wire_cycles)
        limit = wire_limit(requests, baud)
        period = cycle_period(host)
        ratio = period / limit
        row(f"cycle, {name}, {baud} baud, against the wire limit {limit * 1000:.1f} ms",
            f"{period * 1000:.1f} ms a cycle = {ratio:.3f}x (each cycle's own time: median "
            f"{statistics.median(cycle_times(host)[1:]) * 1000:.1f} ms)", f"<= {goal}x",
            ratio <= goal)


def wall_seconds(argv, cwd=None, reads=None):
    """From the start to the end of a run. No time-out: a wait with one polls
    for the end at 50 ms steps."""
    started = time.monotonic()
    line_runs.subprocess.run(argv, cwd=cwd, input=reads, stdout=line_runs.subprocess.DEVNULL,
                             stderr=line_runs.subprocess.DEVNULL, text=True, check=True)
    return time.monotonic() - started


def on_cpu(cpu, argv):
    return ["taskset", "-c", str(cpu)] + argv


def tcp_clients(where, requests, cpu):
    """Each side as a run of a number of cycles against the unit at where,
    on the given processor, timed from its start to its end."""
    directory = line_runs.run_directory()
    host = on_cpu(cpu, [os.path.join(line_runs.BUILD, "kivrel-host"), "--config",
                        os.path.join(line_runs.ROOT, "examples", "kivrel.json"), "--tcp", where,
                        "--interval", "0", "--cycles"])
    loop = on_cpu(cpu, [os.path.join(line_runs.BUILD, "kivrel_libmodbus_loop")] +
                  where.rsplit(":", 1))
    reads = "".join(f"{f} {a} {c}\n" for f, a, c in requests)
    return {"kivrel-host": lambda cycles: wall_seconds(host + [str(cycles)], cwd=directory),
            "libmodbus loop": lambda cycles: wall_seconds(loop + [str(cycles)], reads=reads)}


def cycle_seconds(run, args):
    """A cycle, with the start, the connection and the warm-up left out."""
    return (run(args.warm_up + args.tcp_cycles) - run(args.warm_up)) / args.tcp_cycles


def spread(values):
    return f"{min(values) * 1000:.3f}-{max(values) * 1000:.3f}"


def tcp_placement(name, sim_cpu, client_cpu, args):
    """Both sides against one simulated unit, taking turns, the unit and the
    client each pinned to a processor: left to the scheduler, the two land
    on one processor or on two from run to run, which changes a cycle's
    time by half."""
    line_runs.say(f"  {name}: the unit on processor {sim_cpu}, the client on {client_cpu}")
    sim = line_runs.Program(on_cpu(sim_cpu, [os.path.join(line_runs.BUILD, "kivrel-sim"),
                                             "--tcp", "127.0.0.1:0"]), first_line=True)
    requests = cycle_requests(sim.first)
    clients = tcp_clients(sim.first, requests, client_cpu)
    periods = {name: [] for name in clients}
    for turn in range(args.rounds):
        # A/B, then B/A: a drift of the machine's load weighs on both alike.
        for side in sorted(clients, reverse=turn % 2 == 1):
            periods[side].append(cycle_seconds(clients[side], args))
        line_runs.say(f"    round {turn + 1} of {args.rounds}: " + ", ".join(
            f"{side} {values[-1] * 1000:.3f} ms" for side, values in periods.items()))
    sim.signal(signal.SIGTERM)
    sim.wait()
    host, loop = (statistics.median(periods[side]) for side in ("kivrel-host", "libmodbus loop"))
    ratios = [h / lo for h, lo in zip(periods["kivrel-host"], periods["libmodbus loop"])]
    ratio = host / loop
    row(f"Modbus TCP cycle of {len(requests)} reads against a libmodbus loop of the same, "
        f"{name}, medians of {args.rounds} rounds",
        f"{host * 1000:.3f} ms ({spread(periods['kivrel-host'])}) against {loop * 1000:.3f} ms "
        f"({spread(periods['libmodbus loop'])}) = {ratio:.2f}x (a round's: "
        f"{min(ratios):.2f}-{max(ratios):.2f}x)", "<= 1.15x", ratio <= 1.15)


def tcp(args):
    cpus = sorted(os.sched_getaffinity(0))
    line_runs.say(f"tcp: {args.rounds} rounds of {args.tcp_cycles} cycles a side, "
                  f"each after {args.warm_up} ...")
    tcp_placement("one processor", cpus[-1], cpus[-1], args)
    tcp_placement("two processors", cpus[-1], cpus[-2], args)


def reference_block(args):
    sim = line_runs.simulator(["--pty", "--marked-values", "--line-speed", "9600"])
    directory = line_runs.run_directory()
    history = os.path.join(directory, "reference.db")
    host = line_runs.controller(["--rtu", sim.first, "--baud", "9600", "--cycles", "1",
                                 "--history", history], directory)
    host.wait(60)
    sim.signal(signal.SIGTERM)
    sim.wait()
    return line_runs.stored_blocks(history)[0][:-TIME_STAMP]


def late_run(args, reference, past, faults, results, key):
    late_ms = int((3 + past) * args.timeout * 1000)
    sim = line_runs.simulator(["--pty", "--marked-values", "--line-speed", "9600",
                               "--late-ms", str(late_ms)] + faults)
    directory = line_runs.run_directory()
    history = os.path.join(directory, "history.db")
    host = line_runs.controller(["--rtu", sim.first, "--baud", "9600", "--timeout",
                                 str(args.timeout), "--interval", "0", "--cycles",
                                 str(args.cycles), "--history", history], directory)
    host.wait(24 * 3600)
    sim.signal(signal.SIGTERM)
    sim.wait()
    blocks = line_runs.stored_blocks(history)
    late = len(sim.matching("late reply to request"))
    results[key] = (len(blocks), sum(1 for b in blocks if b[:-TIME_STAMP] != reference), late)


def late(args):
    line_runs.say(f"late: {args.cycles} cycles a run at 9600 baud, timeout {args.timeout} s ...")
    reference = reference_block(args)
    results, threads = {}, []
    for past in (0.5, 1, 2, 3):
        for name, faults in (("5 %", ["--late-rate", "0.05"]),
                             (f"every {LATE_EVERY}rd", ["--late-every", str(LATE_EVERY)])):
            key = (past, name)
            thread = threading.Thread(target=late_run,
                                      args=(args, reference, past, faults, results, key))
            thread.start()
            threads.append(thread)
    started = time.monotonic()
    while any(t.is_alive() for t in threads):
        time.sleep(30)
        line_runs.say(f"  {sum(not t.is_alive() for t in threads)} of {len(threads)} runs "
                      f"done, {time.monotonic() - started:.0f} s")
    for (past, name), (stored, wrong, late_count) in sorted(results.items()):
        row(f"blocks differing, late {past:g} x timeout past the window, {name}",
            f"{wrong} of {stored} ({late_count} late replies)", "0", wrong == 0)


def units_file(directory, where, units, timeout):
    path = os.path.join(directory, "units.json")
    config = os.path.join(line_runs.ROOT, "examples", "kivrel.json")
    with open(path, "w") as out:
        out.write("[" + ", ".join(
            f'{{"device_id": {n}, "rtu": "{where}", "baud": 9600, "slave": {n}, '
            f'"timeout": {timeout}, "config": "{config}"}}' for n in range(1, units + 1)) + "]")
    return path


def live_period(units, dead, args):
    slaves = ",".join(str(n) for n in range(1, units + 1))
    faults = ["--drop-rate", f"1@{units}"] if dead else []
    sim = line_runs.simulator(["--pty", "--line-speed", "9600", "--slave", slaves] + faults)
    directory = line_runs.run_directory()
    host = line_runs.Program([os.path.join(line_runs.BUILD, "kivrel-host"), "--verbose", "--units",
                              units_file(directory, sim.first, units, args.timeout),
                              "--interval", "0"], cwd=directory)
    if dead:
        while not host.matching(f"unit {units}: offline"):
            time.sleep(1)
    began = time.monotonic()
    time.sleep(args.minutes * 60)
    host.signal(signal.SIGINT)
    host.wait()
    sim.signal(signal.SIGTERM)
    sim.wait()
    done = [at for at, line in host.matching(r"unit 1: cycle \d+ done") if at >= began]
    return (done[-1] - done[0]) / (len(done) - 1)


def dead(args):
    line_runs.say(f"dead: {args.minutes} min of 3 live units with and without a dead 4th ...")
    without = live_period(3, False, args)
    with_dead = live_period(4, True, args)
    ratio = with_dead / without
    row("period of 3 live units with a dead 4th, once offline, against without",
        f"{with_dead:.3f} s against {without:.3f} s = {ratio:.3f}x", "<= 1.1x", ratio <= 1.1)


def frozen_gateway(kind, args):
    sim = line_runs.simulator([f"--{kind}", "127.0.0.1:0"] +
                              (["--line-speed", "9600"] if kind == "rtu-tcp" else []))
    directory = line_runs.run_directory()
    interval = 1.0
    host = line_runs.controller([f"--{kind}", sim.first, "--timeout", str(args.timeout),
                                 "--interval", str(interval)], directory)
    while len(host.matching(line_runs.DONE.pattern)) < 3:
        time.sleep(0.2)
    sim.signal(signal.SIGSTOP)
    time.sleep(args.frozen)
    sim.signal(signal.SIGCONT)
    back = time.monotonic()
    while not [at for at, _ in host.matching(line_runs.DONE.pattern) if at > back]:
        time.sleep(0.05)
    took = min(at for at, _ in host.matching(line_runs.DONE.pattern) if at > back) - back
    host.signal(signal.SIGINT)
    host.wait()
    sim.signal(signal.SIGTERM)
    sim.wait()
    bound = 2 * args.timeout + interval
    row(f"gateway frozen {args.frozen:g} s ({kind}): from its return to the next cycle",
        f"{took:.2f} s", f"<= {bound:g} s", took <= bound)


def halfopen(args):
    line_runs.say(f"halfopen: gateways frozen {args.frozen} s with their connection open ...")
    for kind in ("tcp", "rtu-tcp"):
        frozen_gateway(kind, args)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("parts", nargs="*", default=["late", "dead", "halfopen", "wire", "tcp"])
    parser.add_argument("--cycles", type=int, default=500)
    parser.add_argument("--wire-cycles", type=int, default=50)
    parser.add_argument("--timeout", type=float, default=0.3)
    parser.add_argument("--minutes", type=float, default=4)
    parser.add_argument("--frozen", type=float, default=10)
    parser.add_argument("--rounds", type=int, default=11)
    parser.add_argument("--tcp-cycles", type=int, default=1000)
    parser.add_argument("--warm-up", type=int, default=20)
    args = parser.parse_args()
    parts = {"late": late, "dead": dead, "halfopen": halfopen, "wire": wire,
             "tcp": tcp}
    for part in args.parts:
        parts[part](args)
    line_runs.say("")
    width = max(len(r[0]) for r in rows)
    line_runs.say(f"{'measured':<{width}}  figure  |  goal  |  met")
    for measured, figure, goal, met in rows:
        line_runs.say(f"{measured:<{width}}  {figure}  |  {goal}  |  {met}")
    return 0 if all(r[3] == "yes" for r in rows) else 1


if __name__ == "__main__":
    sys.exit(main())
