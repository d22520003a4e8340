#!/usr/bin/env python3
"""Shows a person what a run of the controller left behind: the unit's state
from the snapshot, the active alarms, and where the outputs are.

Usage: summarize.py --snapshot FILE [--trace FILE] [--history FILE]
                    [--file "LABEL=PATH"]...
"""
import argparse
import json
import sys

# Snapshot members shown, under a readable label.
STATE_ROWS = [
    ("On/off", "室内机组状态开/关状态"),
    ("Return-air temperature, °C", "室内机组状态回风温度"),
    ("Return-air humidity, %RH", "室内机组状态回风湿度"),
    ("Supply-air temperature, °C", "室内机组状态送风温度"),
    ("Supply-air humidity, %RH", "室内机组状态送风湿度"),
    ("Supply-air temperature set point, °C", "参数设定出风温度设定值"),
    ("Humidity set point, %RH", "参数设定设定湿度"),
    ("Return-air temperature set point, °C", "参数设定回风温度设定值"),
    ("Compressor 1", "系统1状态压缩机状态"),
    ("Compressor 1 control", "系统1状态压缩机控制"),
    ("Compressor 2", "系统2状态压缩机状态"),
    ("Compressor 2 control", "系统2状态压缩机控制"),
]
# The operating-mode members that name a mode; each reads MODE_YES while
# the unit is in that mode.
MODE_KEYS = [
    "室内机组状态系统运行模式-停机",
    "室内机组状态系统运行模式-制冷",
    "室内机组状态系统运行模式-制热",
    "室内机组状态系统运行模式-加湿",
    "室内机组状态系统运行模式-除湿",
    "室内机组状态系统运行模式-待机",
]
MODE_YES = "是"
# The snapshot's members for the alarm points and the cycle time.
ALERTS_KEY = "AlertArray"
UPDATED_KEY = "更新时间"


def text_of(value):
    if value is None:
        return "(not in the snapshot)"
    if isinstance(value, float):
        return f"{value:.1f}"
    return str(value)


def operating_mode(snapshot):
    modes = [key.split("-", 1)[1] for key in MODE_KEYS if snapshot.get(key) == MODE_YES]
    return ", ".join(modes) if modes else "(none)"


def state_table(snapshot):
    rows = [(label, text_of(snapshot.get(key))) for label, key in STATE_ROWS]
    rows.insert(1, ("Operating mode", operating_mode(snapshot)))
    rows.append(("Snapshot time", text_of(snapshot.get(UPDATED_KEY))))
    return rows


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
    parser.add_argument("--snapshot", required=True)
    parser.add_argument("--trace")
    parser.add_argument("--history")
    parser.add_argument("--file", action="append", default=[],
                        help="a further output to point at, as LABEL=PATH")
    args = parser.parse_args(argv)

    try:
        with open(args.snapshot, encoding="utf-8") as file:
            snapshot = json.load(file)
    except (OSError, ValueError) as error:
        sys.stderr.write(f"summarize: cannot read the snapshot {args.snapshot}: {error}\n")
        return 1
    out = sys.stdout
    out.write("The unit\n")
    print_rows(state_table(snapshot), out)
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
