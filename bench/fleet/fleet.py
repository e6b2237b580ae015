#!/usr/bin/env python3
"""A fleet of appliances on one machine.

    python3 bench/fleet/fleet.py smoke                       4 appliances: scraped, alerts
                                                             delivered, a fault of each kind
                                                             that runs in seconds, torn down
                                                             (the test)
    python3 bench/fleet/fleet.py bench --appliances N        measures a fleet of N
    python3 bench/fleet/fleet.py faults --appliances N       the faults, each with its outcome
    python3 bench/fleet/fleet.py shards --appliances N       two Prometheus shards (hashmod),
                                                             one Alertmanager cluster, a
                                                             central Prometheus federating them
    python3 bench/fleet/fleet.py table RESULT.json...        the table of docs/fleet.md
    python3 bench/fleet/fleet.py limits --appliances N       what the kernel allows for N
    python3 bench/fleet/fleet.py project RESULT.json...      bench runs projected to 10,000

Options: --build DIR (default build), --out DIR (default DIR/bench/fleet), --interval S.

Each appliance has network, mount and IPC namespaces of its own, with private /usr/zanto,
/tmp, /run/zanto and /var/lib/zanto, and a veth into a bridge that stands in the harness's
own network namespace, on 10.77.0.0/16. It runs the resource-monitoring daemon, a small
service in control groups of its own, and the monitor with --listen on its address. Beside
them, in the harness's namespace: Prometheus (Debian's package) with file targets and the
exported rules, two Alertmanagers clustered with --cluster.peer, and a webhook receiver
that records every notification. Nothing listens outside these namespaces.

The harness runs itself in the project's private root (tests/private_root.sh) and a
network namespace of its own. Every wait is bounded; everything it starts is stopped by
pid, and the control groups are removed, on success, failure or Ctrl-C. It changes no
kernel limit: `limits` and every run read sysctl first and name what N needs; a run starts
the boxes in waves, measures what a box of the first wave costs (tasks, memory,
descriptors) and refuses the rest when the machine does not fit them, and it stops when the
machine's available memory falls below 4 GiB.

The harness is in modules by concern, beside this file: support (waits, quantiles, HTTP),
topology (the hub, the boxes, the kernel's limits, processes), services (Prometheus, the
Alertmanagers, the receiver), scenarios (bench, shards, smoke), faults, and report (the
tables).
"""

import argparse
import json
import os
import shutil
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
# The harness runs from the checkout as root: no compiled modules left beside it.
sys.dont_write_bytecode = True

try:
    import psutil  # noqa: F401 - only whether it is there
except ImportError:
    # psutil comes with Debian's interpreter (python3-psutil); another python3 first on
    # PATH hands over to it rather than failing.
    if sys.executable != "/usr/bin/python3" and os.access("/usr/bin/python3", os.X_OK):
        os.execv("/usr/bin/python3", ["/usr/bin/python3", os.path.abspath(__file__)] +
                 sys.argv[1:])
    sys.exit("fleet.py: needs psutil (python3-psutil, bash tools/deps.sh)")

from faults import faults, smoke  # noqa: E402 - the harness's own modules, beside this file
from report import faults_table, projection, shards_table, table  # noqa: E402
from scenarios import measure, measure_shards  # noqa: E402
from services import Fleet  # noqa: E402
from support import TOP, Refused, log, wait_until  # noqa: E402
from topology import ESTIMATED_BOX, MEMORY_FLOOR, WAVE, check_can_run, check_limits, \
    measured_limits, memory_available, remove_groups, static_limits, sysctl  # noqa: E402


def parse(argv):
    parser = argparse.ArgumentParser(prog="fleet.py", description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=["smoke", "bench", "faults", "shards", "table",
                                         "limits", "project"])
    parser.add_argument("results", nargs="*", help="for table: result files")
    parser.add_argument("--appliances", type=int, default=None)
    parser.add_argument("--build", default=os.path.join(TOP, "build"))
    parser.add_argument("--out", default=None)
    parser.add_argument("--interval", type=int, default=None)
    parser.add_argument("--target", type=int, default=10000, help="for project: appliances")
    parser.add_argument("--window", type=int, default=60, help="seconds of the resource window")
    parser.add_argument("--export", action="append", default=[],
                        help="an argument for 'rules export --format prometheus' "
                             "(repeatable; shards: --group-by kind)")
    parser.add_argument("--monitor-arg", action="append", default=[],
                        help="one more argument for every box's monitor (repeatable)")
    parser.add_argument("--only", action="append", default=[],
                        help="for faults: only those whose name holds this text")
    parser.add_argument("--alertmanager-arg", action="append", default=[],
                        help="one more argument for both Alertmanagers (repeatable)")
    parser.add_argument("--no-faults", action="store_true",
                        help="for smoke: the fleet and its notifications only, no fault")
    parser.add_argument("--wave", type=int, default=WAVE,
                        help=f"boxes started at a time (default {WAVE})")
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--group-tag", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--work", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--data", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--bound", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.appliances is None:
        args.appliances = 4 if args.mode == "smoke" else 10
    if args.interval is None:
        args.interval = 2 if args.mode == "smoke" else 5
    if args.out is None:
        args.out = os.path.join(args.build, "bench", "fleet")
    if not 1 <= args.appliances <= 4000:
        parser.error("--appliances: 1 to 4000")
    if not 1 <= args.interval <= 60:
        parser.error("--interval: 1 to 60")
    if args.wave < 1:
        parser.error("--wave: at least 1")
    # What bounds the whole run: every process of a box ends by itself after this.
    if args.bound is None:
        args.bound = {"smoke": 300, "bench": 900, "shards": 900, "faults": 1800}.get(
            args.mode, 900) + 2 * args.appliances
    return args


def outer(args):
    try:
        check_can_run(args.mode, args.build)
        check_limits(args.appliances)
    except Refused as refused:
        log("refused:", refused)
        return 77 if args.mode == "smoke" else 2
    tag = str(os.getpid())
    work = os.path.abspath(os.path.join(args.out, f"{args.mode}-{args.appliances}"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    argv = [os.path.join(TOP, "tests", "private_root.sh"), "unshare", "--net", "--",
            sys.executable, os.path.abspath(__file__), args.mode, "--inner",
            "--appliances", str(args.appliances), "--build", os.path.abspath(args.build),
            "--out", os.path.abspath(args.out), "--interval", str(args.interval),
            "--window", str(args.window), "--wave", str(args.wave), "--group-tag", tag,
            *(["--no-faults"] if args.no_faults else []),
            "--work", work,
            *[x for o in args.only for x in ("--only", o)],
            *[x for e in args.export for x in ("--export=" + e,)],
            *[x for m in args.monitor_arg for x in ("--monitor-arg=" + m,)],
            *["--alertmanager-arg=" + a for a in args.alertmanager_arg],
            "--data", "/var/tmp/zpe-fleet-data", "--bound", str(args.bound)]
    inner = subprocess.Popen(argv, env=dict(os.environ, ZPE_TEST_OUTPUT_DIR=work))
    # Ctrl-C reaches the inner stage too, which stops its fleet; this one waits for it and
    # then removes whatever groups a killed inner stage left.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: inner.send_signal(signal.SIGTERM))
    status = inner.wait()
    remove_groups(f"zpe-fleet.{tag}")
    return status


def guard_memory(floor):
    """Stops the run, as SIGTERM does, once the machine's available memory is below `floor`:
    the machine is shared and has no swap."""
    def watch():
        while True:
            available = memory_available()
            if available < floor:
                log(f"available memory {available >> 20} MiB, below the floor of "
                    f"{floor >> 20} MiB: stopping the run")
                os.kill(os.getpid(), signal.SIGTERM)
                return
            time.sleep(1)
    threading.Thread(target=watch, daemon=True).start()


def inner(args):
    def stop(number, _):
        raise KeyboardInterrupt(f"signal {number}")
    signal.signal(signal.SIGTERM, stop)
    fleet = Fleet(args, args.mode)
    status = 1
    guard_memory(MEMORY_FLOOR)
    try:
        fleet.up()
        if args.mode == "smoke":
            result = smoke(fleet)
            status = 1 if result["problems"] else 0
        elif args.mode == "bench":
            result = measure(fleet)
            status = 0
        elif args.mode == "shards":
            result = measure_shards(fleet)
            # The central view must follow the shards within a federation scrape.
            status = 0 if result["federation"]["agreed_within_one_interval"] else 1
        else:
            result = faults(fleet)
            status = 0 if all(f.get("met", False) for f in result["faults"].values()) else 1
        path = os.path.join(args.work, "result.json")
        with open(path, "w") as f:
            json.dump(result, f, indent=1)
        shown = {"bench": lambda: table([result]), "faults": lambda: faults_table(result),
                 "shards": lambda: table([result]) + "\n" + shards_table(result)}
        if args.mode in shown:
            text = shown[args.mode]()
            with open(os.path.join(args.work, "table.md"), "w") as f:
                f.write(text)
            print(text)
        log("result in", path)
    except KeyboardInterrupt as stopped:
        log("stopped:", stopped or "Ctrl-C")
        status = 130
    except Refused as refused:
        log("refused:", refused)
        status = 77 if args.mode == "smoke" else 2
    except Exception as error:  # noqa: BLE001 - any failure still tears the fleet down
        log("failed:", repr(error))
        status = 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        fleet.down()
        # Hundreds of processes stopping at once under load take a while to be reaped: a
        # thousand boxes took more than 30 s on the shared machine.
        left = wait_until(lambda: not fleet.leftovers(), 30 + 0.06 * args.appliances,
                          0.5) or fleet.leftovers()
        left = [] if left is True else left
        if left:
            log("FAIL the teardown left", ", ".join(left))
            status = 1
        else:
            log("torn down")
    return status


def main(argv):
    args = parse(argv)
    if args.mode == "table":
        print(table([json.load(open(path)) for path in args.results]), end="")
        return 0
    if args.mode == "project":
        print(projection([json.load(open(path)) for path in args.results], args.target),
              end="")
        return 0
    if args.mode == "limits":
        n = args.appliances
        for name, what, least in static_limits(n):
            have = sysctl(name)
            mark = "ok" if have is None or have >= least else "MISSING"
            print(f"{name} = {have}; {n} appliances need {least} ({what}): {mark}")
        # A run measures its first wave; until then, what a box measured before.
        for what, have, least in measured_limits(n, 0, ESTIMATED_BOX):
            mark = "ok" if have is None or have >= least else "MISSING"
            print(f"{what} = {have}; {n} appliances need about {least}: {mark}")
        print(f"(a box taken as {ESTIMATED_BOX['tasks']} tasks, "
              f"{ESTIMATED_BOX['memory'] >> 20} MiB and {ESTIMATED_BOX['descriptors']} "
              "descriptors; a run measures its first wave and refuses the rest when it "
              "does not fit)")
        return 0
    return inner(args) if args.inner else outer(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
