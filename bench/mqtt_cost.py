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
   goal: at most 10 % more with MQTT over Modbus TCP, 5 % on the serial line. The state topic needs the device's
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
3. Bytes: the controller polls the simulated unit at 1 s cycles for
   --bytes-seconds; a consumer subscribed to everything counts each message's
   topic and payload by topic. The hour is what was measured per second, the
   first state apart, and a state every 15 minutes. The goal: at most 2 MB
   per unit and hour.
4. Late joins: the controller polls at 1 s cycles with --snapshot and a state
   every minute; --joins consumers, a few at a time, each connect at a
   random moment, take the retained state and changes and what follows for
   0.3 s, and rebuild the snapshot as examples/mqtt_consumer.py does. Each
   is compared member by member with the snapshot file the controller wrote
   for that cycle (every version of the file is kept as it appears). The
   goal: no member differs in 1,000 joins.

Usage: bench/mqtt_cost.py [--build build] [--line tcp|rtu] [--cycles N] [--rounds N]
                          [--interval S] [--backlog N] [--bytes-seconds S] [--joins N]
"""
import argparse
import json
import os
import random
import shutil
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import paho.mqtt.client as mqtt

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
        published = [line_.strip().rsplit("/", 1)[-1] for line_ in f]
    print(f"state or changes published after {published.count('state') + published.count('changes')} "
          f"of {2 * rounds * sum(counts)} cycles with MQTT (after those whose values changed; "
          f"{published.count('state')} states)")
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
        goal = "+5 %" if line == "rtu" else "+10 %"
        report("steady", steady(False), steady(True), f" (goal: at most {goal})")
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


class Recorder:
    """A consumer of everything below a prefix, counting bytes by topic."""

    def __init__(self, port, pattern):
        self.lock = threading.Lock()
        self.bytes = {}
        self.counts = {}
        self.state_sizes = []
        self.client = mqtt.Client()
        self.client.on_message = self.on_message
        self.client.connect("127.0.0.1", port)
        self.client.subscribe(pattern, 1)
        self.client.loop_start()

    def on_message(self, client, userdata, message):
        leaf = message.topic.rsplit("/", 1)[-1]
        size = len(message.topic.encode()) + len(message.payload)
        with self.lock:
            self.bytes[leaf] = self.bytes.get(leaf, 0) + size
            self.counts[leaf] = self.counts.get(leaf, 0) + 1
            if leaf == "state" and message.payload:
                self.state_sizes.append(size)

    def stop(self):
        self.client.loop_stop()
        self.client.disconnect()


def measure_bytes(build, work, seconds):
    broker = Broker(work)
    broker.start()
    recorder = Recorder(broker.port, "bench/bytes/#")
    sim, where = start_simulator(build, work)
    print(f"  {seconds} cycles 1 s apart...", flush=True)
    try:
        cpu_of_run(controller_argv(build, where, [
            "--cycles", str(seconds), "--interval", "1",
            "--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-prefix", "bench/bytes"]), work)
        time.sleep(0.5)
    finally:
        recorder.stop()
        sim.terminate()
        broker.stop()
    for leaf in sorted(recorder.bytes):
        print(f"  {leaf}: {recorder.counts[leaf]} messages, {recorder.bytes[leaf]} bytes")
    state = max(recorder.state_sizes) if recorder.state_sizes else 0
    rest = sum(recorder.bytes.values()) - sum(recorder.state_sizes)
    hour = rest / seconds * 3600 + state * 4
    print(f"bytes per unit and hour: {hour / 1e6:.2f} MB ({rest / seconds:.0f} bytes a second "
          f"but for the states, a state of {state} bytes every 15 minutes; goal: at most 2 MB)")


def rebuilt(state, changes):
    """The snapshot as examples/mqtt_consumer.py holds it."""
    snapshot = dict(state["snapshot"])
    if changes and changes["base"] == state["cycle"]:
        for key, value in changes["changes"].items():
            snapshot[key] = {**snapshot.get(key, {}), **value} if isinstance(value, dict) else value
    return snapshot


def canonical(snapshot):
    return json.dumps(snapshot, sort_keys=True, ensure_ascii=False)


def members_apart(ours, theirs):
    """The members in which two snapshots differ, one level into objects."""
    apart = 0
    for key in set(ours) | set(theirs):
        a, b = ours.get(key), theirs.get(key)
        if isinstance(a, dict) and isinstance(b, dict):
            apart += sum(1 for inner in set(a) | set(b) if a.get(inner) != b.get(inner))
        elif a != b:
            apart += 1
    return apart


class SnapshotVersions:
    """Every version of the snapshot file as it appears, read every few milliseconds."""

    def __init__(self, path):
        self.path = path
        self.versions = {}
        self.lock = threading.Lock()
        self.running = True
        self.thread = threading.Thread(target=self.watch)
        self.thread.start()

    def watch(self):
        seen = None
        while self.running:
            try:
                stat = os.stat(self.path)
                if (stat.st_ino, stat.st_mtime_ns, stat.st_size) != seen:
                    seen = (stat.st_ino, stat.st_mtime_ns, stat.st_size)
                    with open(self.path, encoding="utf-8") as f:
                        snapshot = json.load(f)
                    with self.lock:
                        self.versions[canonical(snapshot)] = snapshot
            except (OSError, ValueError):
                pass
            time.sleep(0.005)

    def apart(self, snapshot, wait=3.0):
        """0 when the file held this snapshot (waiting for it a while), else the
        fewest members in which it differs from a version."""
        text = canonical(snapshot)
        deadline = time.monotonic() + wait
        while time.monotonic() < deadline:
            with self.lock:
                if text in self.versions:
                    return 0
            time.sleep(0.02)
        with self.lock:
            return min((members_apart(snapshot, v) for v in self.versions.values()), default=-1)

    def stop(self):
        self.running = False
        self.thread.join()


def join_once(port, topic, versions):
    """A consumer that connects, takes what comes for 0.3 s and leaves; the
    members its snapshot differs in from the file's."""
    held = {}
    subscribed = threading.Event()
    client = mqtt.Client()
    client.on_connect = lambda c, *_: c.subscribe([(topic + "/state", 0), (topic + "/changes", 0)])
    client.on_subscribe = lambda *_: subscribed.set()

    def on_message(c, userdata, message):
        held[message.topic.rsplit("/", 1)[1]] = json.loads(message.payload) if message.payload else None

    client.on_message = on_message
    client.connect("127.0.0.1", port)
    client.loop_start()
    subscribed.wait(5)
    time.sleep(0.3)
    client.loop_stop()
    client.disconnect()
    if not held.get("state"):
        return None
    return versions.apart(rebuilt(held["state"], held.get("changes")))


def measure_joins(build, work, joins):
    broker = Broker(work)
    broker.start()
    sim, where = start_simulator(build, work)
    snapshot = os.path.join(work, "joins-snapshot.json")
    versions = SnapshotVersions(snapshot)
    joiners = 8
    seconds = joins // joiners + 30
    controller = subprocess.Popen(controller_argv(build, where, [
        "--cycles", str(seconds), "--interval", "1", "--snapshot", snapshot,
        "--mqtt", f"mqtt://127.0.0.1:{broker.port}", "--mqtt-prefix", "bench/joins",
        "--mqtt-state-every", "1"]), cwd=work, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    results = []
    lock = threading.Lock()

    def joiner(count):
        for _ in range(count):
            time.sleep(random.uniform(0, 0.8))
            apart = join_once(broker.port, "bench/joins/1", versions)
            with lock:
                results.append(apart)
                done = len(results)
            if done % 100 == 0:
                print(f"  {done} of {joins} joins", flush=True)

    time.sleep(3)  # the first state
    try:
        threads = [threading.Thread(target=joiner, args=(joins // joiners + (i < joins % joiners),))
                   for i in range(joiners)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    finally:
        controller.terminate()
        controller.wait(20)
        versions.stop()
        sim.terminate()
        broker.stop()
    without = results.count(None)
    differing = [apart for apart in results if apart]
    print(f"late joins: {len(results)}, {len(differing)} with differing members "
          f"({sum(d for d in differing if d > 0)} members in all), {without} found no state "
          f"(goal: 0 in 1,000); {len(versions.versions)} versions of the snapshot file")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--build", default=os.path.join(ROOT, "build"))
    parser.add_argument("--line", choices=("tcp", "rtu"), default="tcp")
    parser.add_argument("--cycles", type=int, default=300,
                        help="at least 2, or 5 from an interval of 3 s; 0: no CPU measured")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--interval", type=float, default=0.02,
                        help="seconds between cycles; at longer ones more cycles change values")
    parser.add_argument("--backlog", type=int, default=10000, help="0: no backlog measured")
    parser.add_argument("--bytes-seconds", type=int, default=120,
                        help="how long the bytes are counted; 0: not measured")
    parser.add_argument("--joins", type=int, default=1000, help="0: no late joins measured")
    args = parser.parse_args()
    fewest = 5 if args.interval >= LONG_INTERVAL else 2
    if 0 < args.cycles < fewest:
        parser.error(f"--cycles: at least {fewest} at this interval")
    with tempfile.TemporaryDirectory(prefix="kivrel-mqtt-bench-") as work:
        prepare(work)
        if args.cycles:
            print(f"CPU: {args.cycles} cycles {args.interval} s apart over {args.line.upper()}, "
                  f"{args.rounds} rounds", flush=True)
            measure_cpu(args.build, work, args.cycles, args.rounds, args.interval, args.line)
        if args.backlog:
            measure_backlog(args.build, work, args.backlog)
        if args.bytes_seconds:
            measure_bytes(args.build, work, args.bytes_seconds)
        if args.joins:
            measure_joins(args.build, work, args.joins)


if __name__ == "__main__":
    sys.exit(main())
