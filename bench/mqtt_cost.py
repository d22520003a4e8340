#!/usr/bin/python3
"""What publishing to MQTT costs the controller, and how fast a backlog drains.

1. CPU per cycle: kivrel-host polls the simulated unit for --cycles cycles
   with --history, once without MQTT and once with --mqtt to a local
   mosquitto (a consumer subscribed to everything). The controller's user and
   system CPU time comes from wait4. A controller runs for months, so what
   counts is a cycle's own cost ("steady"), without starting and stopping:
   with cycles 3 s apart or more, the CPU time of the controller's threads
   (from /proc) is read between cycles, after the second and after the last
   but one; with closer cycles each setup also runs for one cycle, and the
   difference between the long and the short run is divided by the cycles
   between them. The whole run divided by its cycles is shown beside it. The
   goal: at most 10 % more with MQTT. The state topic needs the device's
   snapshot after each cycle whose values changed; a controller that writes
   --snapshot takes it after every cycle anyway, so both pairs are measured:
   without and with --snapshot. Runs alternate, and the best, the median and
   the worst of the rounds are shown, since other programs on the machine
   move the figures. The line is Modbus TCP, or with --line rtu a
   pseudo-terminal at 9600 baud, paced as a serial line is (a cycle then
   takes about 1.2 s).
2. Backlog: with the broker stopped, the outbox holds --backlog events; the
   controller runs meanwhile, trying to reconnect. The broker starts again and
   the time until a persistent consumer has every event, in order, is
   measured from the broker's start. The goal: within 30 s for 10,000.

Usage: bench/mqtt_cost.py [--build build] [--line tcp|rtu] [--cycles N] [--rounds N]
                          [--interval S] [--backlog N]
"""
import argparse
import json
import os
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_port(port, limit=10):
    deadline = time.monotonic() + limit
    while time.monotonic() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return
        except OSError:
            time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port}")


class Broker:
    def __init__(self, work):
        self.port = free_port()
        self.conf = os.path.join(work, "broker.conf")
        with open(self.conf, "w") as f:
            # The consumer's queue unbounded: the broker drops what passes
            # its bound (1000 by default) however well the controller does.
            f.write(f"listener {self.port} 127.0.0.1\nallow_anonymous true\nmax_queued_messages 0\n"
                    f"persistence true\npersistence_location {work}/\n"
                    f"user {os.environ.get('USER') or 'root'}\n")
        self.process = None

    def start(self):
        self.process = subprocess.Popen(["/usr/sbin/mosquitto", "-c", self.conf],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_for_port(self.port)

    def stop(self):
        self.process.terminate()
        self.process.wait(10)


def start_simulator(build, work, line="tcp"):
    """The simulated unit and where the controller finds it."""
    where = ["--tcp", "127.0.0.1:0"] if line == "tcp" else ["--pty", "--line-speed", "9600"]
    sim = subprocess.Popen([os.path.join(build, "kivrel-sim")] + where,
                           stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return sim, sim.stdout.readline().strip()


def line_argv(line, where):
    return ["--tcp", where] if line == "tcp" else ["--rtu", where, "--baud", "9600"]


def controller_argv(build, where, extra, line="tcp"):
    return [os.path.join(build, "kivrel-host")] + line_argv(line, where) + [
        "--config", os.path.join(ROOT, "examples", "kivrel.json"),
        "--history", "history.db", "--quiet"] + extra


def prepare(work):
    os.makedirs(os.path.join(work, "ini", "unicom"), exist_ok=True)
    shutil.copy(os.path.join(ROOT, "examples", "ini", "unicom", "kivrel.yaml"),
                os.path.join(work, "ini", "unicom"))


def thread_cpu_seconds(pid):
    """The CPU time of the process's threads so far, as the scheduler counts it."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat") as f:
                total += int(f.read().split()[0])
        except OSError:  # a thread that has just ended
            pass
    return total / 1e9


def cpu_of_run(argv, work, interval=0, cycles=0):
    """The controller's CPU seconds for one run to its end; with an interval,
    also its CPU seconds per cycle from the third cycle to the last but one,
    read half an interval after the second and after the last but one."""
    for name in ("history.db", "history.db.mqtt-outbox"):
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(os.path.join(work, name + suffix)):
                os.remove(os.path.join(work, name + suffix))
    errors = os.path.join(work, "controller.err")
    with open(errors, "w") as err:
        process = subprocess.Popen(argv, cwd=work, stdout=subprocess.DEVNULL, stderr=err)
        started = time.monotonic()
        steady = None
        if interval:
            def cpu_after_cycle(index):
                time.sleep(max(0.0, started + (index + 0.5) * interval - time.monotonic()))
                return thread_cpu_seconds(process.pid)
            second = cpu_after_cycle(1)
            steady = (cpu_after_cycle(cycles - 2) - second) / (cycles - 3)
        _, status, usage = os.wait4(process.pid, 0)
    if os.waitstatus_to_exitcode(status) != 0:
        with open(errors) as err:
            said = err.read().strip().splitlines()
        raise RuntimeError(f"{' '.join(argv)} ended with {os.waitstatus_to_exitcode(status)}: "
                           f"{said[-1] if said else 'nothing said'}")
    return usage.ru_utime + usage.ru_stime, steady


# From this interval on, a cycle, also over the paced serial line, ends
# well before half the interval has passed.
LONG_INTERVAL = 3.0


def spread(values):
    values = sorted(values)
    return values[0], statistics.median(values), values[-1]


def report(label, without, more, goal=""):
    (w_best, w_median, w_worst), (m_best, m_median, m_worst) = spread(without), spread(more)
    print(f"  {label}: {w_best:.3f} / {w_median:.3f} / {w_worst:.3f} ms without MQTT, "
          f"{m_best:.3f} / {m_median:.3f} / {m_worst:.3f} ms with: "
          f"{100 * (m_best / w_best - 1):+.1f} % best, {100 * (m_median / w_median - 1):+.1f} % "
          f"median{goal}")


def measure_cpu(build, work, cycles, rounds, interval, line):
    broker = Broker(work)
    broker.start()
    topics = os.path.join(work, "topics.txt")
    consumer = subprocess.Popen(["mosquitto_sub", "-p", str(broker.port), "-t", "#", "-q", "1",
                                 "-F", "%t"], stdout=open(topics, "w"))
    sim, where = start_simulator(build, work, line)
    mqtt = ["--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-prefix", "bench/cpu"]
    # Cycles far enough apart are read between cycles, in one run; closer
    # ones from the difference between a long and a one-cycle run.
    between = interval >= LONG_INTERVAL
    counts = (cycles,) if between else (1, cycles)
    # (base, with MQTT, cycles) -> (whole run's CPU seconds, steady seconds a cycle) of each round
    runs = {}
    try:
        for round_ in range(rounds):
            for base in ("", "--snapshot"):
                for with_mqtt in (False, True):
                    for count in counts:
                        extra = ["--cycles", str(count), "--interval", str(interval)]
                        extra += (["--snapshot", "snapshot.json"] if base else []) + (mqtt if with_mqtt else [])
                        argv = controller_argv(build, where, extra, line)
                        measured = cpu_of_run(argv, work, interval if between else 0, count)
                        runs.setdefault((base, with_mqtt, count), []).append(measured)
            print(f"  round {round_ + 1} of {rounds} done", flush=True)
    finally:
        sim.terminate()
        consumer.terminate()
        broker.stop()
    with open(topics) as f:
        states = sum(1 for line_ in f if line_.strip().endswith("/state"))
    print(f"state published after {states} of {2 * rounds * sum(counts)} cycles with MQTT "
          f"(after those whose values changed)")
    for base in ("", "--snapshot"):
        def steady(with_mqtt):
            long_runs = runs[(base, with_mqtt, cycles)]
            if between:
                return [per_cycle * 1e3 for _, per_cycle in long_runs]
            return [(long[0] - short[0]) / (cycles - 1) * 1e3
                    for short, long in zip(runs[(base, with_mqtt, 1)], long_runs)]

        def whole(with_mqtt):
            return [long[0] / cycles * 1e3 for long in runs[(base, with_mqtt, cycles)]]

        print(f"CPU per cycle with --history {base} ({rounds} rounds, best / median / worst):")
        report("steady", steady(False), steady(True), " (goal: at most +10 %)")
        report("whole run", whole(False), whole(True))


def fill_outbox(path, count):
    """Events as the controller queues them, straight into the outbox."""
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE IF NOT EXISTS mqtt_outbox (seq INTEGER PRIMARY KEY AUTOINCREMENT,"
               " topic TEXT NOT NULL, payload BLOB NOT NULL)")
    db.executemany("INSERT INTO mqtt_outbox (seq, topic, payload) VALUES (?, ?, ?)",
                   ((seq, "bench/drain/1/event",
                     json.dumps({"seq": seq, "unit": 1, "event": "communication lost",
                                 "reason": "bench", "time": "2026-01-01T00:00:00+00:00"}))
                    for seq in range(1, count + 1)))
    db.commit()
    db.close()


def measure_backlog(build, work, count):
    broker = Broker(work)
    broker.start()
    received = os.path.join(work, "received.txt")
    consumer = subprocess.Popen(["mosquitto_sub", "-p", str(broker.port), "-t", "bench/drain/+/event",
                                 "-q", "1", "-c", "-i", "bench-drain", "-C", str(count)],
                                stdout=open(received, "w"))
    time.sleep(0.5)
    broker.stop()
    outbox = os.path.join(work, "drain-outbox.db")
    fill_outbox(outbox, count)
    sim, where = start_simulator(build, work)
    controller = subprocess.Popen(
        controller_argv(build, where, ["--interval", "1", "--mqtt", f"mqtt://127.0.0.1:{broker.port}",
                                       "--mqtt-prefix", "bench/drain", "--mqtt-outbox", outbox]),
        cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    print(f"  {count} events in the outbox, the broker away for 12 s...", flush=True)
    time.sleep(12)
    broker.start()
    started = time.monotonic()
    try:
        consumer.wait(120)
        took = time.monotonic() - started
    except subprocess.TimeoutExpired:
        consumer.terminate()
        took = None
    controller.terminate()
    controller.wait(20)
    sim.terminate()
    broker.stop()
    seqs = []
    with open(received) as f:
        for line in f:
            seqs.append(json.loads(line)["seq"])
    distinct = list(dict.fromkeys(seqs))
    in_order = distinct == list(range(1, count + 1))
    if took is None:
        print(f"backlog: only {len(distinct)} of {count} events arrived within 120 s")
    else:
        print(f"backlog: {count} events delivered {took:.1f} s after the broker returned, "
              f"{'in order' if in_order else 'NOT in order'}, {len(seqs) - len(distinct)} repeated "
              f"(goal: within 30 s)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--line", choices=("tcp", "rtu"), default="tcp")
    parser.add_argument("--cycles", type=int, default=300,
                        help="at least 2, or 5 from an interval of 3 s")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--interval", type=float, default=0.02,
                        help="seconds between cycles; at longer ones more cycles change values")
    parser.add_argument("--backlog", type=int, default=10000, help="0: no backlog measured")
    args = parser.parse_args()
    fewest = 5 if args.interval >= LONG_INTERVAL else 2
    if args.cycles < fewest:
        parser.error(f"--cycles: at least {fewest} at this interval")
    with tempfile.TemporaryDirectory(prefix="kivrel-mqtt-bench-") as work:
        prepare(work)
        print(f"CPU: {args.cycles} cycles {args.interval} s apart over {args.line.upper()}, "
              f"{args.rounds} rounds", flush=True)
        measure_cpu(args.build, work, args.cycles, args.rounds, args.interval, args.line)
        if args.backlog:
            measure_backlog(args.build, work, args.backlog)


if __name__ == "__main__":
    sys.exit(main())
