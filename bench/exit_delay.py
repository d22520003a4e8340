#!/usr/bin/python3
"""How long the controller takes to end after the last of --cycles.

The controller polls the simulated unit over Modbus TCP for --cycles cycles,
--runs times. For each run the script takes the moment the line "cycle N
done" of the last cycle (of the last unit, with --units) arrived and the
moment the process had ended, and prints the median, the 90th and 99th
percentile and the longest delay between them (goal: at most 5 ms).

Both moments are seen by one thread, which waits on the controller's
standard error and on a pidfd of the process together, so no thread hand-over
of the script itself is measured. Between the runs of the controller the
script runs a shell that writes one line and ends, measured the same way,
once as it is and once with the controller's shared libraries loaded into
it: the machine's floor for a process that ends at once, under the same
load, and what unmapping those libraries and running their exit handlers
adds to it.

Usage: bench/exit_delay.py [--runs 100] [--cycles 3] [--units N]
                           [-- more controller options]
The controller options may name files in the run's own folder as @DIR@,
e.g. -- --history @DIR@/history.db
"""
import argparse
import json
import os
import select
import signal
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import line_runs  # noqa: E402


def delay_after(argv, marker, count, cwd=None, env=None):
    """Seconds from the arrival of the count-th line holding marker on the
    program's standard error to the end of the program."""
    process = subprocess.Popen(argv, cwd=cwd, env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE)
    pidfd = os.pidfd_open(process.pid)
    output = process.stderr.fileno()
    os.set_blocking(output, False)
    waiting = select.poll()
    waiting.register(output, select.POLLIN)
    waiting.register(pidfd, select.POLLIN)
    text = b""
    seen = 0
    last_line = ended = None
    while ended is None:
        for fd, _ in waiting.poll():
            now = time.monotonic()
            if fd == pidfd:
                ended = now
                continue
            try:
                chunk = os.read(output, 1 << 16)
            except BlockingIOError:
                continue
            if not chunk:
                waiting.unregister(output)
                continue
            text += chunk
            if text.count(marker) > seen:
                seen = text.count(marker)
                last_line = now
    process.wait()
    os.close(pidfd)
    process.stderr.close()
    if seen < count:
        raise SystemExit("the run did not end as it should:\n" + text.decode(errors="replace"))
    return ended - last_line


def units_file(directory, where, units):
    listed = [{"device_id": i + 1, "tcp": where, "config": {"appSetting": {"b_mode": 1}}}
              for i in range(units)]
    path = os.path.join(directory, "units.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(listed, f)
    return path


def controller_run(where, args, extra):
    directory = line_runs.run_directory()
    argv = [os.path.join(line_runs.BUILD, "kivrel-host"), "--interval", "0",
            "--cycles", str(args.cycles), "--verbose"]
    if args.units:
        argv += ["--units", units_file(directory, where, args.units)]
    else:
        argv += ["--config", os.path.join(line_runs.ROOT, "examples", "kivrel.json"),
                 "--tcp", where]
    argv += [a.replace("@DIR@", directory) for a in extra]
    marker = f"cycle {args.cycles} done".encode()
    return delay_after(argv, marker, max(args.units, 1), directory)


def controller_libraries():
    listed = subprocess.run(["ldd", os.path.join(line_runs.BUILD, "kivrel-host")],
                            capture_output=True, text=True, check=True).stdout
    return ":".join(line.split()[2] for line in listed.splitlines()
                    if "=>" in line and len(line.split()) > 2 and line.split()[2].startswith("/"))


def floor_run(preload=None):
    environment = dict(os.environ, LD_PRELOAD=preload) if preload else None
    return delay_after(["/bin/sh", "-c", "echo ended >&2"], b"ended", 1, env=environment)


def summary(delays):
    ordered = sorted(d * 1000 for d in delays)
    def at(share):
        return ordered[min(len(ordered) - 1, int(share * len(ordered)))]
    return (f"median {statistics.median(ordered):.2f} ms, 90% {at(0.9):.2f} ms, "
            f"99% {at(0.99):.2f} ms, longest {ordered[-1]:.2f} ms")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--cycles", type=int, default=3)
    parser.add_argument("--units", type=int, default=0,
                        help="that many units in mode 1 on the one line, from a units file")
    args, extra = parser.parse_known_args()
    extra = [a for a in extra if a != "--"]
    sim = line_runs.simulator(["--tcp", "127.0.0.1:0"])
    libraries = controller_libraries()
    delays, floor, floor_with_libraries = [], [], []
    for run in range(args.runs):
        delays.append(controller_run(sim.first, args, extra))
        floor.append(floor_run())
        floor_with_libraries.append(floor_run(libraries))
        if (run + 1) % 25 == 0:
            line_runs.say(f"  {run + 1} of {args.runs} runs")
    sim.signal(signal.SIGTERM)
    sim.wait()
    line_runs.say(f"exit after the last cycle: {summary(delays)} over {args.runs} runs "
                  "(goal: at most 5 ms)")
    line_runs.say(f"floor, a shell that writes a line and ends: {summary(floor)}")
    line_runs.say(f"the same shell with the controller's libraries: {summary(floor_with_libraries)}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
