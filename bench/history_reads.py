#!/usr/bin/env python3
"""The unit page and each plot span served from histories of different
lengths, measured again and again: build/kivrel_history_build --days 0
--continue --out FILE --reads on each file in turn, RUNS times, the files
taking turns so that they share the machine's load. Prints each request's
median over the runs for each file (each run's figure is itself the median
of five requests), and the largest over the smallest of them.

Run: bench/history_reads.py [--tool PATH] [--runs N] FILE...
for example bench/history_reads.py day.db month.db year.db, with files
written by build/kivrel_history_build --days 1 (30, 365) --out FILE.
"""

import argparse
import os
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def reads_of(tool, path):
    """The table --reads prints: request -> ms."""
    done = subprocess.run([tool, "--days", "0", "--continue", "--out", path, "--reads"],
                          capture_output=True, text=True, check=False)
    if done.returncode != 0:
        sys.exit(f"{tool} on {path} failed: {done.stderr.strip()}")
    figures = {}
    for line in done.stdout.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0].startswith("/unit/"):
            figures[parts[0]] = float(parts[1])
    if not figures:
        sys.exit(f"{tool} on {path} printed no reads:\n{done.stdout}")
    return figures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--tool", default=os.path.join(HERE, "..", "build", "kivrel_history_build"))
    parser.add_argument("--runs", type=int, default=9)
    parser.add_argument("files", nargs="+")
    args = parser.parse_args()
    runs = {path: [] for path in args.files}
    for run in range(1, args.runs + 1):
        for path in args.files:
            runs[path].append(reads_of(args.tool, path))
        print(f"run {run} of {args.runs} done", file=sys.stderr, flush=True)
    requests = list(runs[args.files[0]][0])
    medians = {path: {r: statistics.median(f[r] for f in runs[path]) for r in requests}
               for path in args.files}
    names = [os.path.basename(path) for path in args.files]
    print(f"{'request (median ms of ' + str(args.runs) + ' runs)':40}" +
          "".join(f"{name:>12}" for name in names) + f"{'largest/smallest':>18}")
    for request in requests:
        figures = [medians[path][request] for path in args.files]
        print(f"{request:40}" + "".join(f"{ms:12.2f}" for ms in figures) +
              f"{max(figures) / min(figures):18.2f}")


if __name__ == "__main__":
    main()
