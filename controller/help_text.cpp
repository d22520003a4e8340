#include "controller/command_line.h"
#include "controller/control/named_command.h"

namespace controller {

// The raw literals end at the first closing parenthesis followed directly by a double quote, so
// that pair must not occur within the wording; quotes, braces and backslashes may otherwise stand
// as they are. The plus signs work because named_commands_help returns a std::string: two bare
// literals cannot be added. The second literal opens with a line break of its own, which sets the
// closing paragraphs off from the commands. Figures worked out in the text need the same care as
// the defaults: 10080 messages per unit is 7 days x 24 hours x 60 minutes, and changes with either
// the period or the rate.
std::string help_text() {
  return R"(Usage: kivrel-host [OPTIONS]
       kivrel-host history FILE [--json]
       kivrel-host values FILE [--json]
       kivrel-host ctl [--socket PATH] [--unit N] [--json] COMMAND...
       kivrel-host replay HISTORY [OPTIONS]    (see replay --help)

Loads a device plug-in, initialises one device per unit with its data id and
configuration, and polls the units over Modbus.

The line (one of):
  --rtu DEVICE          serial line, such as /dev/serial/by-id/usb-...-port0
                        (a name that stays when the adapter is plugged in
                        again; the line is opened again when it comes back),
                        with
    --baud N            line speed (default: the device's own, 9600)
    --parity N|E|O      parity (default N)
    --data-bits N       5 to 8 (default 8)
    --stop-bits N       1 or 2 (default 1)
  --tcp HOST:PORT       Modbus TCP
  --rtu-tcp HOST:PORT   RTU frames over TCP to a serial device server in raw
                        mode, with the serial line's settings as for --rtu
  --units FILE          several units: a JSON list of objects with the members
                        "device_id", "rtu" or "rtu_tcp" (with "baud",
                        "parity", "data_bits", "stop_bits") or "tcp", "slave",
                        "timeout", "retries", "config" (an object, or a file
                        name), "plugin", "snapshot" and "cache"; units on one
                        line are polled in turn, separate lines in parallel;
                        or an object {"units": [...], "rules_dir": DIR}

One unit (the short form of one --units entry):
  --slave N             Modbus unit address, 1 to 247 (default 1)
  --timeout SECONDS     per request (default 1)
  --retries N           a request that goes unanswered, arrives broken, meets
                        SERVER DEVICE BUSY or loses its connection is sent
                        again up to N times before the cycle fails (default 2)
  --device-id N         the device's data id (default 1)
  --config FILE         the device's JSON configuration object; its
                        "hostSetting" member fills the host tables:
                        {"level": {KEY: int}, "value": {KEY: number},
                         "ao": {ALARM_ID: {"abs_delta": x, "pct_delta": y,
                                           "period_minutes": z}}}
  --plugin PATH         the plug-in (default: kivrel.so beside this program,
                        else the installed one)
  --snapshot FILE       after every round, the device's last snapshot
                        (command 801), replaced atomically when it changed
  --snapshot-sync on|off
                        each snapshot on the disk before it replaces the
                        old one, so a power loss leaves one or the other
                        (default on)
  --cache FILE          a stored data block handed to the device before polling

Polling and outputs:
  --rules-dir DIR       the folder holding the devices' rule files under ini/
                        (default: the units file's "rules_dir", else the
                        working directory)
  --interval SECONDS    a cycle every SECONDS, fractions allowed (default 5)
  --cycles N            stop after N completed cycles (default: until SIGINT
                        or SIGTERM)
  --connect-timeout SECONDS
                        with --cycles, a line that cannot be opened for this
                        long stops the run with exit status 1 (default 30);
                        without --cycles a line is retried for ever
  --ioctl COMMAND       after the first completed cycle, a command for the
                        device (repeatable, in order): a command by name (see
                        below) or CODE[:PAYLOAD], the same as "raw CODE
                        PAYLOAD"
  --trace FILE          every call between the controller and the devices, as
                        JSON Lines (with --units each record names its unit)
  --history FILE        SQLite history: data blocks, alarm changes, analog
                        values and communication events, one transaction per
                        round of the units; a block is stored as what changed
                        since the unit's previous one, a checked analog value
                        when it changed; while the file cannot be written
                        polling goes on and the rows wait, the oldest blocks
                        given up first; a damaged file is moved aside
  --history-keyframe MINUTES
                        each unit's whole block at least this often (default
                        60)
  --history-keep DAYS   delete history rows older than this, a few at a time
                        (default: keep everything)
  --offline-after N     a unit is offline after N failed cycles in a row, and
                        online again with its next completed cycle (default 3)
  --status FILE         after every round, a JSON list with an object per unit:
                        "state" (online or offline) and "since", "last_cycle",
                        "cycles_completed", "cycles_failed",
                        "requests_retried", "last_error", "active_alarms",
                        "history_not_written"; replaced atomically
  --control PATH        a control socket at PATH (Unix domain, mode 0660, for
                        this user and group only) for kivrel-host ctl and
                        other programs: commands by name while polling,
                        status, alarms, values and snapshot, as JSON lines
  --http [ADDRESS:]PORT  a read-only web page of the units on ADDRESS (default
                        127.0.0.1, the local machine only): an overview, a
                        page per unit updated every cycle, plots from
                        --history, /metrics for Prometheus and /api/units
  --modbus-server [ADDRESS:]PORT
                        a Modbus TCP view for a building management system on
                        ADDRESS (default 127.0.0.1): each unit under its device
                        id as unit id, its bits (function 1) and registers
                        (function 3) as its last cycle read them, and status
                        registers 9001 to 9004; read only unless
  --modbus-server-writes
                        is given: then a write of registers 3502, 3504 or
                        3509 (function 6 or 16) is the command by name it
                        stands for, answered once acknowledged
  --quiet               log warnings and errors only
  --verbose             log debug lines too (each request, each cycle done,
                        what the devices print)
  -h, --help            this text
  -V, --version         the program's version

MQTT (also as the "mqtt" object of a units file given as {"units": [...],
"mqtt": {"url", "ca", "cert", "key", "user", "password_file", "prefix",
"commands", "outbox", "outbox_max", "state_every"}}; a flag overrides its
member):
  --mqtt URL            publish to the broker at mqtt://HOST[:PORT] (1883) or
                        mqtts://HOST[:PORT] (8883); reconnects by itself,
                        polling never waits for it
  --mqtt-ca FILE        the certificate authority of an mqtts:// broker
  --mqtt-cert FILE, --mqtt-key FILE
                        a client certificate and its key
  --mqtt-user NAME      with the password from --mqtt-password-file FILE (its
                        first line) or the KIVREL_MQTT_PASSWORD variable, never
                        from the command line
  --mqtt-prefix PREFIX  topics begin PREFIX/ (default kivrel/HOSTNAME)
  --mqtt-commands       take commands by name from PREFIX/UNIT/command
  --mqtt-outbox FILE    SQLite outbox of the messages not yet acknowledged
                        (default HISTORY.mqtt-outbox beside --history, else
                        mqtt-outbox.db)
  --mqtt-outbox-max N   messages kept at most, the oldest dropped first
                        (default a week at one a minute: 10080 per unit)
  --mqtt-state-every MINUTES
                        the whole state at least this often while only
                        values change (default 15, at most 1440)
Topics (UNIT is the data id; JSON objects):
  PREFIX/controller     retained: online, or offline through the will
  PREFIX/UNIT/status    retained: online or offline, time and reason
  PREFIX/UNIT/state     retained: the whole snapshot with its cycle and time,
                        at the first cycle, when its members change and at
                        least every --mqtt-state-every minutes
  PREFIX/UNIT/changes   retained: after each cycle whose values changed,
                        every member changed since that state ("base")
  PREFIX/UNIT/alarm     QoS 1: each raised and cleared alarm
  PREFIX/UNIT/analog    QoS 1: each analog report
  PREFIX/UNIT/event     QoS 1: communication lost and restored, command
                        outcomes
  PREFIX/UNIT/command/result
                        the reply to each command from the broker
  alarm, analog and event messages carry "seq", a number that only grows:
  a repeated one is a message the broker got twice

Notifications (the units file's "notify" list of targets, and --notify for
one more):
  --notify TARGET       tell people of alarms raised and cleared, units going
                        offline and back online and, when asked, command
                        outcomes: TARGET is a JSON object, one target as in
                        the "notify" list:
                        {"type": "webhook", "url": "https://...",
                         "secret_file": FILE} posts each group of events as
                        JSON, signed in the X-Kivrel-Signature header
                        (sha256= and the HMAC-SHA256 of the body under the
                        file's first line); http:// on this machine only;
                        {"type": "email", "url": "smtp://HOST:PORT" or
                         "smtps://HOST:PORT", "from": ADDRESS, "to":
                         [ADDRESS, ...], "starttls": true, "user": NAME,
                         "password_file": FILE} sends a UTF-8 message;
                        either may have "ca" (a certificate authority file;
                        default the system's), "min_level" (the lowest alarm
                        level sent, default 0), "units" (device ids; default
                        all), "events" (of "alarm", "communication",
                        "command"; default the first two), "group_seconds"
                        (events within this window go in one message,
                        default 30)
  Events wait in an SQLite queue, HISTORY.notify-queue beside --history, else
  notify-queue.db, until each target took them (a 2xx answer, the SMTP
  server's acceptance): in order, at least once, each with its "seq"; failed
  sends are tried again from 1 s to 5 min apart; at most a week at one a
  minute per unit is kept, the oldest dropped first with a warning
SNMP (also as the "snmp" object of a units file: {"snmp": {"agentx": SOCKET}},
or {"snmp": {}} for the standard socket):
  --snmp [AGENTX-SOCKET]  serve KIVREL-MIB as an AgentX subagent of the
                        system's snmpd ("master agentx"), through its socket
                        (default /var/agentx/master; tcp:HOST:PORT for TCP):
                        the units, their main values and active alarms, and
                        notifications of alarm and communication changes,
                        sent where snmpd's trap2sink, informsink and trapsess
                        say; re-registers by itself, polling never waits for
                        it

history FILE [--json]   prints what a history file holds (see history --help)
values FILE [--json]    the main values of a snapshot file, with their units
ctl ... COMMAND...      asks a running controller: see kivrel-host ctl --help

Commands by name, for --ioctl and ctl:
)" + named_commands_help() +
         R"(
While polling, standard output carries nothing: what the devices print is
taken by the controller, a debug line of their unit each. The controller's
messages go to standard error, each with its local time and level (error,
warning, info, debug), or with a <N> priority prefix when standard error is
the journal's stream. At the default level a healthy unit logs its changes
(online, offline, alarms, commands, a long round) and a summary each hour.
The device reads its rule files from "./ini/" relative to the working directory,
which is the --rules-dir folder while the devices are initialised.
Exit status: 0 when done, 2 for a bad command line, configuration or plug-in,
1 when a running unit's outputs cannot be written.
)";
}

// This text stands apart from help_text, which gives the history command only a short line and
// points here. The same exit status 2 is described in both places for a failure before any work is
// done, so the two should be kept in agreement. As one raw literal with nothing spliced in, it
// needs no other function to be called first.
std::string history_help_text() {
  return R"(Usage: kivrel-host history FILE [--json]

Prints what a --history file holds: the data blocks, the alarm changes and
the analog values, in the order they were stored.

  --json                one JSON object per line (JSON Lines) instead of text
  -h, --help            this text

Exit status: 0 when done, 2 when the file cannot be read as a history.
)";
}

}  // namespace controller
