#!/usr/bin/env python3
"""Shows a person what a run of the controller left behind: the unit's state
from the snapshot, the active alarms, and where the outputs are.

Usage: summarize.py --host PROGRAM --snapshot FILE [--trace FILE]
                    [--history FILE] [--file "LABEL=PATH"]...
"""
import argparse
import datetime
import json
import subprocess
import sys

# The snapshot's members for the alarm points and the cycle time.
ALERTS_KEY = "AlertArray"
UPDATED_KEY = "更新时间"


def state_table(host, snapshot_path):
    """The unit's main values, as `kivrel-host values` prints them."""
    shown = subprocess.run([host, "values", snapshot_path], capture_output=True, text=True)
    if shown.returncode != 0:
        raise ValueError(shown.stderr.strip())
    return shown.stdout


def shown_time(text):
    """The snapshot's time (2026-12-21 20:44:3) as the controller shows times:
    2026-12-21 20:44:03."""
    try:
        return datetime.datetime.strptime(text, "%Y-%m-%d %H:%M:%S").strftime("%Y-%m-%d %H:%M:%S")
    except (TypeError, ValueError):
        return "(no time)" if text is None else text


def active_alarms(snapshot):
    return [name for name, active in snapshot.get(ALERTS_KEY, {}).items() if active is True]


def print_rows(rows, out):
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        out.write(f"  {label:<{width}}  {value}\n")


def count_lines(path):
    with open(path, encoding="utf-8") as trace:
        return sum(1 for _ in trace)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--host", required=True, help="the kivrel-host program")
    parser.add_argument("--snapshot", required=True)
    parser.add_argument("--trace")
    parser.add_argument("--history")
    parser.add_argument("--file", action="append", default=[],
                        help="a further output to point at, as LABEL=PATH")
    args = parser.parse_args(argv)

    try:
        with open(args.snapshot, encoding="utf-8") as file:
            snapshot = json.load(file)
        unit = state_table(args.host, args.snapshot)
    except (OSError, ValueError) as error:
        sys.stderr.write(f"summarize: cannot read the snapshot {args.snapshot}: {error}\n")
        return 1
    out = sys.stdout
    out.write(f"The unit, snapshot of {shown_time(snapshot.get(UPDATED_KEY))}\n")
    out.write(unit)
    alarms = active_alarms(snapshot)
    out.write(f"\nActive alarms: {len(alarms)}\n")
    for name in alarms:
        out.write(f"  {name}\n")
    out.write("\nOutputs\n")
    files = [("Snapshot", args.snapshot)]
    if args.trace:
        files.append(("Trace", f"{args.trace} ({count_lines(args.trace)} calls)"))
    if args.history:
        files.append(("History", f"{args.history} (read it with: build/kivrel-host history {args.history})"))
    files += [tuple(item.split("=", 1)) for item in args.file if "=" in item]
    print_rows(files, out)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
