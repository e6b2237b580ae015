#!/usr/bin/env python3
"""A fleet of appliances on one machine.

    python3 bench/fleet/fleet.py smoke                       3 appliances: scraped, one alert
                                                             delivered, torn down (the test)
    python3 bench/fleet/fleet.py bench --appliances N        measures a fleet of N
    python3 bench/fleet/fleet.py faults --appliances N       the faults, each with its outcome
    python3 bench/fleet/fleet.py shards --appliances N       two Prometheus shards (hashmod),
                                                             one Alertmanager cluster, a
                                                             central Prometheus federating them
    python3 bench/fleet/fleet.py table RESULT.json...        the table of docs/fleet.md
    python3 bench/fleet/fleet.py limits --appliances N       what the kernel allows for N
    python3 bench/fleet/fleet.py project RESULT.json         a bench run scaled to 10,000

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
kernel limit: `limits` and every run read sysctl first and name what N needs.
"""

import argparse
import gzip
import http.server
import json
import math
import os
import shutil
import signal
import socket
import string
import subprocess
import sys
import threading
import time
import traceback
import urllib.error
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
LAYOUT = os.path.join(HERE, "layout")

SUBNET_PREFIX = 16
HUB = "10.77.0.1"
HUB_MAC = "02:77:ff:00:00:01"
MONITOR_PORT = 9464
PROMETHEUS_PORTS = (9090, 9091)
FEDERATION_PORT = 9092
ALERTMANAGER_PORTS = ((9093, 9094), (9095, 9096))
RECEIVER_PORT = 9097
PROMETHEUS = "/usr/bin/prometheus"
ALERTMANAGER = "/usr/bin/prometheus-alertmanager"
CONTROLLERS = ("cpuacct", "memory")
CGROUP_ROOT = "/sys/fs/cgroup"
# The appliance's /tmp is 8 MiB; 5 MiB puts it past the tmp rule's 50 %.
TMP_FILL_BYTES = 5 * 1024 * 1024

# The rules of every appliance: (type, object, resource, level, threshold, retries, checks)
# with the check in intervals. `memory >= 1 %` is always reached; the tmp rule and the
# LUN's latency are switched from outside (a file in the box's /tmp, its iSCSI figures).
ALWAYS = "0__4_0"
SWITCHED_TMP = "4__9_0"
SWITCHED_LUN = "2_lun-a_6_0"
RULES = [
    # Every box sees the machine's processors, which other work may fill: the CPU rules
    # are never reached, so that the faults' outcomes do not hang on the machine's load.
    ("system", "", "cpu", 0, 101, 3, 1),
    ("system", "", "cpu", 1, 101, 6, 1),
    ("system", "", "load1", 0, 1000, 3, 1),
    ("system", "", "load5", 0, 1000, 3, 2),
    ("system", "", "load15", 0, 1000, 3, 2),
    ("system", "", "memory", 0, 1, 1, 1),
    ("system", "", "memory", 1, 97, 3, 1),
    ("volume", "/", "5", 0, 90, 3, 1),
    ("volume", "/volume1", "5", 0, 90, 3, 1),
    ("lun", "lun-a", "lun-first", 0, 100000, 3, 1),
    ("lun", "lun-a", "lun-second", 0, 50, 1, 1),
    ("lun", "lun-b", "lun-first", 0, 100000, 3, 2),
    ("lun", "lun-b", "lun-second", 0, 50, 3, 2),
    ("service", "svc", "cpu", 0, 50, 3, 1),
    ("service", "svc", "memory", 0, 512, 3, 1),
    ("service", "svc", "disk-io", 0, 100, 3, 1),
    ("internal", "", "root", 0, 99, 3, 2),
    ("internal", "", "tmp", 0, 50, 1, 1),
    ("internal", "", "tmp", 1, 95, 1, 1),
    ("internal", "", "crash-dump", 0, 1, 3, 2),
]
ISCSI_QUIET = ("lun-a\tiqn.2026-01.zanto:fleet\t250000\t750000\t300\t120\n"
               "lun-b\tiqn.2026-01.zanto:fleet\t125000\t50000\t400\t200\n")
ISCSI_SLOW = ISCSI_QUIET.replace("\t300\t120\n", "\t80000\t120\n")


class Refused(Exception):
    """The harness cannot run here; the message says why."""


def log(*parts):
    print("fleet:", *parts, file=sys.stderr, flush=True)


def run(argv, **kwargs):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          text=True, **kwargs)


def wait_until(done, seconds, step=0.25):
    """Polls `done` until it is true or `seconds` have passed; its last value."""
    end = time.monotonic() + seconds
    while True:
        value = done()
        if value or time.monotonic() >= end:
            return value
        time.sleep(step)


def quantiles(values):
    if not values:
        return None
    ordered = sorted(values)

    def at(q):
        return ordered[min(len(ordered) - 1, max(0, math.ceil(q * len(ordered)) - 1))]
    return {"p50": at(0.5), "p99": at(0.99), "max": ordered[-1], "count": len(ordered)}


def address_of(index):
    host = 16 + index
    return f"10.77.{host >> 8}.{host & 255}"


def mac_of(index, side):
    return f"02:77:{side:02x}:00:{index >> 8:02x}:{index & 255:02x}"


# ---------------------------------------------------------------------------------------
# Limits and refusals, before anything is made.

def sysctl(name):
    try:
        with open("/proc/sys/" + name.replace(".", "/")) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


def limits_needed(n):
    """(sysctl, what it is, the least that N appliances need) for every limit that counts."""
    # Every box resolves the hub and the hub every box: 2 N neighbour entries, which the
    # kernel counts over all namespaces; a burst of N scrapes or alerts arrives at the
    # bridge at once; each box runs 4 processes and the monitor's threads; Prometheus and
    # the Alertmanagers watch their files with inotify.
    return [
        ("net.ipv4.neigh.default.gc_thresh3", "neighbour entries, hard bound", 2 * n + 64),
        ("net.ipv4.neigh.default.gc_thresh2", "neighbour entries kept without collection",
         2 * n + 64),
        ("net.core.netdev_max_backlog", "packets queued on a processor", max(1000, 2 * n)),
        ("fs.inotify.max_user_instances", "inotify instances of one user", 32),
        ("kernel.pid_max", "process ids", 40 * n + 4096),
        ("kernel.threads-max", "threads", 40 * n + 4096),
    ]


def check_limits(n):
    missing = []
    for name, what, least in limits_needed(n):
        have = sysctl(name)
        if have is not None and have < least:
            missing.append(f"  {name} = {have}, {n} appliances need at least {least} ({what})")
    soft, _ = __import__("resource").getrlimit(__import__("resource").RLIMIT_NOFILE)
    if soft < 4 * n + 256:
        missing.append(f"  open files (ulimit -n) = {soft}, {n} appliances need at least "
                       f"{4 * n + 256}")
    if missing:
        raise Refused("the kernel's limits do not fit this fleet; the harness raises none "
                      "itself:\n" + "\n".join(missing))


def check_can_run(mode, build):
    if os.geteuid() != 0:
        raise Refused("needs root: it makes network, mount and IPC namespaces, control "
                      "groups and a bridge")
    needed = ["ip", "unshare", "nsenter", "setsid"]
    if mode in ("faults",):
        needed += ["nft", "vde_switch", "wirefilter"]
    lacking = [tool for tool in needed if shutil.which(tool) is None]
    lacking += [p for p in (PROMETHEUS, ALERTMANAGER) if not os.access(p, os.X_OK)]
    if lacking:
        raise Refused("missing " + ", ".join(lacking) +
                      " (bash tools/deps.sh installs them)")
    for path in ("tools/cli/zantoperfevent", "standins/resource_monitor/zanto-resmond"):
        if not os.access(os.path.join(build, path), os.X_OK):
            raise Refused(f"{build}/{path} is missing: build the tree first")
    probe = subprocess.run(["unshare", "--net", "--mount", "--ipc", "--propagation",
                            "private", "true"], stderr=subprocess.PIPE, text=True)
    if probe.returncode != 0:
        raise Refused("cannot make network, mount and IPC namespaces here (unshare: " +
                      probe.stderr.strip() + ")")
    for controller in CONTROLLERS:
        place = os.path.join(CGROUP_ROOT, controller)
        if not os.path.isdir(place):
            raise Refused(f"no control-group hierarchy for {controller} at {place}")


# ---------------------------------------------------------------------------------------
# Small HTTP helpers; every request has a timeout.

def http_get(url, timeout=5.0, headers=None):
    request = urllib.request.Request(url, headers=headers or {})
    try:
        with urllib.request.urlopen(request, timeout=timeout) as reply:
            return reply.status, reply.read(), dict(reply.headers)
    except urllib.error.HTTPError as error:
        return error.code, error.read(), dict(error.headers)
    except (OSError, urllib.error.URLError):
        return None, b"", {}


def http_json(url, timeout=5.0):
    status, body, _ = http_get(url, timeout)
    if status != 200:
        return None
    try:
        return json.loads(body)
    except ValueError:
        return None


class Receiver:
    """The webhook receiver: records every notification with the time it arrived."""

    def __init__(self, address, port, path):
        self.records = []
        self._lock = threading.Lock()
        self._file = open(path, "a")
        receiver = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(min(length, 16 << 20))
                arrived = time.time()
                try:
                    document = json.loads(body)
                except ValueError:
                    document = {"unreadable": body.decode("utf-8", "replace")}
                receiver._record(arrived, self.path.strip("/"), document)
                self.send_response(200)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        class Server(http.server.ThreadingHTTPServer):
            # A burst of hundreds of notifications at once: with the default backlog of 5
            # the kernel drops their connections, and each one is retried seconds later.
            request_queue_size = 1024

        self._server = Server((address, port), Handler)
        self._server.daemon_threads = True
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()

    def _record(self, arrived, path, document):
        with self._lock:
            self.records.append((arrived, path, document))
            self._file.write(json.dumps({"time": arrived, "path": path,
                                         "notification": document}) + "\n")
            self._file.flush()

    def alerts(self, since=0.0):
        """Every alert of every notification since `since`: (time, path, status, labels)."""
        with self._lock:
            records = list(self.records)
        out = []
        for arrived, path, document in records:
            if arrived < since:
                continue
            for alert in document.get("alerts", []):
                out.append((arrived, path, alert.get("status"), alert.get("labels", {})))
        return out

    def starts(self, fleet, rule, status, since):
        """The distinct alerts (by their startsAt) notified for `rule`, by (path, box):
        what a receiver that keys on the group and the alert's start would keep."""
        with self._lock:
            records = list(self.records)
        out = {}
        for arrived, path, document in records:
            for alert in document.get("alerts", []) if arrived >= since else []:
                labels = alert.get("labels", {})
                if labels.get("rule") != rule or alert.get("status") != status:
                    continue
                box = fleet.by_instance.get(labels.get("instance"))
                name = box.name if box else labels.get("appliance")
                out.setdefault((path, name), set()).add(alert.get("startsAt"))
        return out

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._file.close()


# ---------------------------------------------------------------------------------------
# The fleet.

class Process:
    """A process that the harness started, stopped by its pid."""

    def __init__(self, name, pid, popen=None):
        self.name, self.pid, self.popen = name, pid, popen

    def alive(self):
        if self.popen is not None:
            return self.popen.poll() is None
        try:
            with open(f"/proc/{self.pid}/stat") as f:
                return f.read().split(") ")[-1][0] != "Z"
        except OSError:
            return False

    def signal(self, number):
        try:
            os.kill(self.pid, number)
        except ProcessLookupError:
            pass


def stop_all(processes, grace=10.0):
    """SIGTERM to each, SIGKILL to what is left after `grace` seconds; by pid only."""
    for process in processes:
        process.signal(signal.SIGCONT)
        process.signal(signal.SIGTERM)
    wait_until(lambda: not any(p.alive() for p in processes), grace, 0.1)
    for process in processes:
        if process.alive():
            process.signal(signal.SIGKILL)
    wait_until(lambda: not any(p.alive() for p in processes), 5.0, 0.1)
    for process in processes:
        if process.popen is not None:
            try:
                process.popen.wait(timeout=1)
            except subprocess.TimeoutExpired:
                pass


def proc_cpu_seconds(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")
    except (OSError, IndexError, ValueError):
        return None


def proc_pss_bytes(pid):
    """What the process holds of its own: its share of every page it maps."""
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Pss:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return None


def proc_rss_bytes(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) * 1024
    except (OSError, ValueError):
        pass
    return None


class Appliance:
    def __init__(self, fleet, index):
        self.fleet = fleet
        self.index = index
        self.name = f"appl{index}"
        self.address = address_of(index)
        self.instance = f"{self.address}:{MONITOR_PORT}"
        self.dir = os.path.join(fleet.run_dir, self.name)
        self.group = f"{fleet.group}/{self.name}"
        self.keeper = None
        self.pids = {}
        self.link = f"va{index}"

    def start(self, bound):
        os.makedirs(self.dir, exist_ok=True)
        for controller in CONTROLLERS:
            os.makedirs(os.path.join(CGROUP_ROOT, controller, self.group), exist_ok=True)
        argv = ["unshare", "--net", "--mount", "--ipc", "--propagation", "private", "--",
                "bash", os.path.join(HERE, "appliance.sh"), self.name,
                f"{self.address}/{SUBNET_PREFIX}", HUB, HUB_MAC, self.dir, str(int(bound)),
                self.group] + [os.path.join(CGROUP_ROOT, c) for c in CONTROLLERS]
        argv += ["--"] + self.fleet.monitor_args(self)
        popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(self.dir, "appliance.log"), "w"),
                                 start_new_session=True,
                                 env=self.fleet.appliance_env)
        self.keeper = Process(self.name + " keeper", popen.pid, popen)

    def namespace(self):
        try:
            return os.readlink(f"/proc/{self.keeper.pid}/ns/net")
        except OSError:
            return None

    def link_commands(self):
        return [f"link add {self.link} address {mac_of(self.index, 1)} type veth peer name "
                f"eth0 address {mac_of(self.index, 0)} netns {self.keeper.pid}",
                f"link set {self.link} master br0 up",
                f"neigh replace {self.address} lladdr {mac_of(self.index, 0)} dev br0 "
                "nud permanent"]

    def ready(self):
        if os.path.exists(os.path.join(self.dir, "failed")):
            raise RuntimeError(f"{self.name}: " + open(os.path.join(self.dir, "failed")).read())
        if not self.keeper.alive():
            raise RuntimeError(f"{self.name} stopped: " +
                               open(os.path.join(self.dir, "appliance.log")).read()[-2000:])
        path = os.path.join(self.dir, "pids")
        if not os.path.exists(path):
            return False
        for line in open(path):
            role, pid = line.split()
            self.pids[role] = int(pid)
        return True

    def processes(self):
        return [Process(f"{self.name} {role}", pid) for role, pid in self.pids.items()
                if role != "keeper"]

    def root(self, path):
        """A path inside the box's own mounts, seen from the harness."""
        return f"/proc/{self.keeper.pid}/root{path}"

    def write(self, path, text):
        target = self.root(path)
        with open(target + ".new", "w") as f:
            f.write(text)
        os.rename(target + ".new", target)

    def in_box(self, argv, **kwargs):
        if "input" not in kwargs:
            kwargs["stdin"] = subprocess.DEVNULL
        # Entering a mount namespace sets the root to the namespace's own, the machine's
        # file system: --root and --wd keep the box's (the private root's) instead.
        return subprocess.run(["nsenter", "-t", str(self.keeper.pid), "--net", "--mount",
                               "--ipc", "--root", "--wd", "--"] + argv, stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=30, **kwargs)

    def fill_tmp(self, on):
        if on:
            with open(self.root("/tmp/fill"), "wb") as f:
                f.write(b"\0" * TMP_FILL_BYTES)
        else:
            try:
                os.unlink(self.root("/tmp/fill"))
            except FileNotFoundError:
                pass

    def slow_lun(self, on):
        self.write("/var/lib/zanto/iscsi/iscsitop.stats", ISCSI_SLOW if on else ISCSI_QUIET)

    def url(self, path):
        return f"http://{self.instance}{path}"

    def history(self, rule):
        return http_json(self.url("/api/v1/history?rule=" + urllib.parse.quote(rule)))

    def reached_rules(self):
        """The rules that the box marks now, from its own API; None when it does not answer."""
        document = http_json(self.url("/api/v1/rules"))
        if document is None:
            return None
        return {r["rule"] for r in document.get("rules", []) if r.get("reached") is True}


class Fleet:
    def __init__(self, args, mode):
        self.args = args
        self.mode = mode
        self.n = args.appliances
        self.interval = args.interval
        self.build = os.path.abspath(args.build)
        self.run_dir = os.path.join(args.work, "run")
        self.group = f"zpe-fleet.{args.group_tag}"
        self.appliances = [Appliance(self, i) for i in range(1, self.n + 1)]
        self.by_instance = {a.instance: a for a in self.appliances}
        self.by_name = {a.name: a for a in self.appliances}
        self.servers = []
        self.prometheus = []
        self.alertmanagers = []
        self.federation = None
        self.receiver = None
        self.extra = []
        self.shards = 2 if mode == "shards" else 1
        self.bound = args.bound
        # The recommended layout spreads the evaluation over a group per kind.
        self.export_args = args.export or (["--group-by", "kind"] if mode == "shards" else [])
        help_text = subprocess.run([self.tool(), "monitor", "--help"], stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True).stdout
        self.direct = "--alertmanager" in help_text
        self.names = "--appliance" in help_text
        self.appliance_env = dict(os.environ, ZPE_FLEET_BUILD=self.build)

    def tool(self):
        return os.path.join(self.build, "tools/cli/zantoperfevent")

    def alertmanager_urls(self):
        return [f"http://{HUB}:{web}" for web, _ in ALERTMANAGER_PORTS]

    def monitor_args(self, appliance):
        args = ["--interval", str(self.interval), "--listen", appliance.instance]
        args += self.args.monitor_arg
        if self.names:
            args += ["--appliance", appliance.name]
        if self.direct:
            for url in self.alertmanager_urls():
                args += ["--alertmanager", url]
        return args

    # -- the hub ------------------------------------------------------------------------

    def make_hub(self):
        with open("/proc/sys/net/ipv6/conf/default/disable_ipv6", "w") as f:
            f.write("1")
        run(["ip", "link", "set", "lo", "up"])
        run(["ip", "link", "add", "br0", "address", HUB_MAC, "type", "bridge",
             "forward_delay", "0"])
        run(["ip", "addr", "add", f"{HUB}/{SUBNET_PREFIX}", "dev", "br0"])
        run(["ip", "link", "set", "br0", "up"])
        for path in ("/usr/zanto", "/run/zanto", "/var/lib/zanto"):
            os.makedirs(path, exist_ok=True)

    def make_template(self):
        """The rule file, made once by the tool itself, and the rules exported from it."""
        template = os.path.join(self.run_dir, "template")
        os.makedirs(template, exist_ok=True)
        script = ["set -e",
                  "mount -t tmpfs zpe-template /usr/zanto",
                  "mkdir -p /usr/zanto/etc/zantoservice.d",
                  "printf 'displayname=svc\\ncgroup=svc\\n' "
                  ">/usr/zanto/etc/zantoservice.d/svc.cfg"]
        for kind, obj, resource, level, threshold, retries, checks in RULES:
            fields = ["rules", "add", "--type", kind, "--resource", resource, "--level",
                      str(level), "--threshold", str(threshold), "--max-retry", str(retries),
                      "--min-check", str(checks * self.interval)]
            if obj:
                fields += ["--service", obj]
            script.append(" ".join([q(self.tool())] + [q(f) for f in fields]) + " >/dev/null")
        script.append(f"cp /usr/zanto/etc/zantoperfevent.conf {q(template)}/")
        export = " ".join(q(a) for a in self.export_args)
        script.append(f"{q(self.tool())} rules export --format prometheus {export} "
                      f">{q(template)}/rules.yml")
        made = subprocess.run(["unshare", "--mount", "--propagation", "private", "--",
                               "bash", "-c", "\n".join(script)],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        if made.returncode != 0:
            raise RuntimeError("making the rule file failed: " + made.stderr)
        with open(os.path.join(template, "iscsitop.stats"), "w") as f:
            f.write(ISCSI_QUIET)
        self.rules_file = os.path.join(template, "rules.yml")
        self.rules_text = open(self.rules_file).read()

    def start_server(self, name, argv, log_name):
        popen = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                 stderr=open(os.path.join(self.args.work, log_name), "w"),
                                 start_new_session=True)
        process = Process(name, popen.pid, popen)
        self.servers.append(process)
        return process

    def start_alertmanager(self, which):
        web, cluster = ALERTMANAGER_PORTS[which]
        peer = ALERTMANAGER_PORTS[1 - which][1]
        config = os.path.join(self.args.work, "alertmanager.yml")
        fill_template("alertmanager.yml", config, {
            "RECEIVER": f"http://{HUB}:{RECEIVER_PORT}",
            "GROUP_WAIT": "1s", "GROUP_INTERVAL": "30s"})
        storage = os.path.join(self.args.work, f"alertmanager{which}")
        os.makedirs(storage, exist_ok=True)
        process = self.start_server(f"alertmanager {which}", [
            ALERTMANAGER, f"--config.file={config}", f"--storage.path={storage}",
            f"--web.listen-address={HUB}:{web}", f"--cluster.listen-address={HUB}:{cluster}",
            f"--cluster.advertise-address={HUB}:{cluster}", f"--cluster.peer={HUB}:{peer}",
            "--cluster.settle-timeout=5s"], f"alertmanager{which}.log")
        if which < len(self.alertmanagers):
            self.alertmanagers[which] = process
        else:
            self.alertmanagers.append(process)
        return process

    def wait_alertmanager(self, which):
        url = f"http://{HUB}:{ALERTMANAGER_PORTS[which][0]}/-/ready"
        if not wait_until(lambda: http_get(url)[0] == 200, 30):
            raise RuntimeError(f"alertmanager {which} not ready: " +
                               self.server_log(f"alertmanager{which}.log"))

    def wait_cluster(self):
        """Until both members see each other; the second joins the first, which is up."""
        def peers(which):
            status = http_json(f"http://{HUB}:{ALERTMANAGER_PORTS[which][0]}/api/v2/status")
            cluster = (status or {}).get("cluster", {})
            return len(cluster.get("peers") or []) if cluster.get("status") == "ready" else 0
        if not wait_until(lambda: peers(0) == 2 and peers(1) == 2, 30, 0.5):
            raise RuntimeError(f"the Alertmanagers did not form a cluster ({peers(0)} and "
                               f"{peers(1)} peers)")

    def start_prometheus(self, shard):
        port = PROMETHEUS_PORTS[shard]
        config = os.path.join(self.args.work, f"prometheus{shard}.yml")
        fill_template("prometheus-shard.yml", config, {
            "INTERVAL": f"{self.interval}s",
            "TIMEOUT": f"{max(1, self.interval - 1)}s",
            "SHARD": str(shard), "SHARDS": str(self.shards),
            "RULES": self.rules_file,
            "TARGETS": os.path.join(self.args.work, "targets.json"),
            "ALERTMANAGERS": ", ".join(f"'{HUB}:{web}'" for web, _ in ALERTMANAGER_PORTS),
            "SELF": f"'{HUB}:{port}'"})
        data = os.path.join(self.args.data, f"prometheus{shard}")
        os.makedirs(data, exist_ok=True)
        process = self.start_server(f"prometheus {shard}", [
            PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={data}",
            f"--web.listen-address={HUB}:{port}"], f"prometheus{shard}.log")
        if shard < len(self.prometheus):
            self.prometheus[shard] = process
        else:
            self.prometheus.append(process)
        return process

    def start_federation(self):
        config = os.path.join(self.args.work, "federation.yml")
        fill_template("federation.yml", config, {
            "INTERVAL": f"{self.interval}s",
            "SHARDS": ", ".join(f"'{HUB}:{PROMETHEUS_PORTS[s]}'" for s in range(self.shards)),
            "SELF": f"'{HUB}:{FEDERATION_PORT}'"})
        data = os.path.join(self.args.data, "federation")
        os.makedirs(data, exist_ok=True)
        self.federation = self.start_server("federation", [
            PROMETHEUS, f"--config.file={config}", f"--storage.tsdb.path={data}",
            f"--web.listen-address={HUB}:{FEDERATION_PORT}"], "federation.log")

    def write_targets(self):
        targets = [{"targets": [a.instance], "labels": {}} for a in self.appliances]
        path = os.path.join(self.args.work, "targets.json")
        with open(path + ".new", "w") as f:
            json.dump(targets, f)
        os.rename(path + ".new", path)

    # -- up and down --------------------------------------------------------------------

    def up(self):
        self.make_hub()
        self.make_template()
        self.receiver = Receiver(HUB, RECEIVER_PORT,
                                 os.path.join(self.args.work, "notifications.jsonl"))
        for which in range(2):
            self.start_alertmanager(which)
            self.wait_alertmanager(which)
        self.wait_cluster()
        started = time.monotonic()
        for appliance in self.appliances:
            appliance.start(self.bound)
        # Each box's link goes into its network namespace, once unshare has made it.
        hub = os.readlink("/proc/self/ns/net")
        for appliance in self.appliances:
            if not wait_until(lambda: appliance.namespace() not in (None, hub), 10, 0.01):
                raise RuntimeError(f"{appliance.name} has no network namespace of its own")
        commands = [c for a in self.appliances for c in a.link_commands()]
        subprocess.run(["ip", "-batch", "-"], input="\n".join(commands) + "\n", text=True,
                       check=True)
        pending = list(self.appliances)

        def all_ready():
            pending[:] = [a for a in pending if not a.ready()]
            return not pending
        if not wait_until(all_ready, 60 + 0.5 * self.n, 0.2):
            raise RuntimeError(f"{len(pending)} appliances not ready, first {pending[0].name}")
        self.figures = {"boot_seconds": time.monotonic() - started}
        self.write_targets()
        self.exported_rules = self.rules_text
        for shard in range(self.shards):
            self.start_prometheus(shard)
        if self.mode == "shards":
            self.start_federation()
        for shard in range(self.shards):
            if not wait_until(lambda: self.prom(shard, "/-/ready", raw=True) == 200, 60):
                raise RuntimeError(f"prometheus {shard} not ready: " + self.server_log(
                    f"prometheus{shard}.log"))
        log(f"{self.n} appliances up in {self.figures['boot_seconds']:.1f} s")

    def down(self):
        everything = [p for a in self.appliances for p in a.processes()]
        everything += self.extra + self.servers
        stop_all(everything)
        stop_all([a.keeper for a in self.appliances if a.keeper is not None])
        if self.receiver is not None:
            self.receiver.stop()
        remove_groups(self.group)

    def leftovers(self):
        """What the teardown left: processes still alive, control groups still there."""
        left = [p.name for a in self.appliances for p in a.processes() + [a.keeper]
                if p is not None and p.alive()]
        left += [p.name for p in self.extra + self.servers if p.alive()]
        left += [os.path.join(CGROUP_ROOT, c, self.group) for c in CONTROLLERS
                 if os.path.isdir(os.path.join(CGROUP_ROOT, c, self.group))]
        return left

    def server_log(self, name):
        try:
            return open(os.path.join(self.args.work, name)).read()[-3000:]
        except OSError:
            return ""

    # -- Prometheus ---------------------------------------------------------------------

    def prom(self, shard, path, raw=False, port=None):
        url = f"http://{HUB}:{port or PROMETHEUS_PORTS[shard]}{path}"
        if raw:
            return http_get(url)[0]
        document = http_json(url, timeout=20)
        return None if document is None else document.get("data")

    def query(self, promql, shard=None, port=None):
        """The result of an instant query, over every shard unless one is named."""
        shards = [0] if port else range(self.shards) if shard is None else [shard]
        result = []
        for s in shards:
            data = self.prom(s, "/api/v1/query?query=" + urllib.parse.quote(promql), port=port)
            if data is not None:
                result += data.get("result", [])
        return result

    def scalar(self, promql, shard=0):
        result = self.query(promql, shard)
        return float(result[0]["value"][1]) if result else None

    def targets_up(self):
        return len(self.query('up{job="zantoperfevent"} == 1'))

    def firing(self, match):
        """(appliance, rule) of the alerts firing now that match `match`, by instance."""
        out = set()
        for series in self.query(f'ALERTS{{alertstate="firing",{match}}}'):
            labels = series["metric"]
            appliance = self.by_instance.get(labels.get("instance"))
            if appliance is not None:
                out.add((appliance.name, labels.get("rule", labels.get("alertname"))))
        return out

    def firing_samples(self, rule, seconds):
        """The times of each instance's firing samples of the rule's alert in the last
        `seconds`, by appliance name."""
        out = {}
        promql = f'ALERTS{{alertstate="firing",rule="{rule}"}}[{int(seconds)}s]'
        for series in self.query(promql):
            appliance = self.by_instance.get(series["metric"].get("instance"))
            if appliance is not None:
                out[appliance.name] = sorted(float(t) for t, _ in series["values"])
        return out


def q(text):
    return "'" + str(text).replace("'", "'\\''") + "'"


def fill_template(name, target, values):
    text = string.Template(open(os.path.join(LAYOUT, name)).read()).substitute(values)
    with open(target, "w") as f:
        f.write(text)


def remove_groups(group):
    """Removes the run's control groups, deepest first, once their processes are gone; a
    process still in one is killed by its pid."""
    for controller in CONTROLLERS:
        top = os.path.join(CGROUP_ROOT, controller, group)
        for _ in range(50):
            if not os.path.isdir(top):
                break
            for dirpath, _, _ in os.walk(top, topdown=False):
                try:
                    for pid in open(os.path.join(dirpath, "cgroup.procs")).read().split():
                        os.kill(int(pid), signal.SIGKILL)
                    os.rmdir(dirpath)
                except OSError:
                    pass
            time.sleep(0.1)
        if os.path.isdir(top):
            log(f"could not remove {top}")


# ---------------------------------------------------------------------------------------
# What a run measures.

def resources(fleet, window):
    """Each box's monitor and daemon, and Prometheus, over `window` seconds at rest."""
    roles = ("monitor", "daemon")
    pids = {role: [a.pids[role] for a in fleet.appliances] for role in roles}
    servers = {p.name: p.pid for p in fleet.prometheus}
    before = {pid: proc_cpu_seconds(pid) for role in roles for pid in pids[role]}
    before.update({pid: proc_cpu_seconds(pid) for pid in servers.values()})
    started = time.monotonic()
    time.sleep(window)
    elapsed = time.monotonic() - started
    out = {}
    for role in roles:
        cpu = [(proc_cpu_seconds(pid) - before[pid]) / elapsed for pid in pids[role]
               if before[pid] is not None and proc_cpu_seconds(pid) is not None]
        rss = [r for r in (proc_rss_bytes(pid) for pid in pids[role]) if r is not None]
        pss = [r for r in (proc_pss_bytes(pid) for pid in pids[role]) if r is not None]
        out[role] = {"rss_mean": sum(rss) / len(rss), "rss_max": max(rss),
                     "pss_mean": sum(pss) / len(pss),
                     "cpu_mean": sum(cpu) / len(cpu), "cpu_max": max(cpu)}
    for name, pid in servers.items():
        now = proc_cpu_seconds(pid)
        out[name] = {"rss": proc_rss_bytes(pid),
                     "cpu": None if now is None else (now - before[pid]) / elapsed}
    out["window_seconds"] = elapsed
    out["load_average"] = float(open("/proc/loadavg").read().split()[0])
    return out


def scrape_bytes(fleet, sample=10):
    plain, zipped, served = [], [], False
    for appliance in fleet.appliances[:sample]:
        status, body, _ = http_get(appliance.url("/metrics"),
                                   headers={"Accept-Encoding": "identity"})
        if status != 200:
            continue
        plain.append(len(body))
        status, zbody, headers = http_get(appliance.url("/metrics"),
                                          headers={"Accept-Encoding": "gzip"})
        if headers.get("Content-Encoding") == "gzip":
            served = True
            zipped.append(len(zbody))
        else:
            zipped.append(len(gzip.compress(body)))
    if not plain:
        return None
    return {"plain": sum(plain) / len(plain), "gzip": sum(zipped) / len(zipped),
            "gzip_served": served}


def prometheus_figures(fleet, window, shard=0, port=None):
    def one(promql):
        result = fleet.query(promql, shard, port)
        return float(result[0]["value"][1]) if result else None
    groups = {}
    for series in fleet.query("max_over_time(prometheus_rule_group_last_duration_seconds"
                              f"[{int(window)}s])", shard, port):
        groups[series["metric"].get("rule_group", "?").split(";")[-1]] = {
            "max": float(series["value"][1])}
    for series in fleet.query("avg_over_time(prometheus_rule_group_last_duration_seconds"
                              f"[{int(window)}s])", shard, port):
        name = series["metric"].get("rule_group", "?").split(";")[-1]
        groups.setdefault(name, {})["mean"] = float(series["value"][1])
    return {
        "head_series": one("prometheus_tsdb_head_series"),
        "samples_per_second": one("rate(prometheus_tsdb_head_samples_appended_total[1m])"),
        "rule_groups": groups,
        "rss": one('process_resident_memory_bytes{job="prometheus"}'),
    }


def scrape_durations(fleet, window):
    values = []
    for series in fleet.query(f'scrape_duration_seconds{{job="zantoperfevent"}}'
                              f'[{int(window)}s]'):
        values += [float(v) for _, v in series["values"]]
    return quantiles(values)


class StateWatch:
    """Asks each box for its rules about once a second, from a few threads, and keeps the
    box's own time of the end of the first round that shows `rule` in the state wanted:
    the time of the mark, or of the clearing. Bounded by `seconds`."""

    def __init__(self, appliances, rule, reached, seconds):
        self.times = {}
        self._rule, self._reached = rule, reached
        self._pending = list(appliances)
        self._lock = threading.Lock()
        self._end = time.monotonic() + seconds
        self._threads = [threading.Thread(target=self._run, args=(i,), daemon=True)
                         for i in range(min(16, len(appliances)))]
        for thread in self._threads:
            thread.start()

    def _run(self, which):
        boxes = self._pending[which::len(self._threads)]
        while boxes and time.monotonic() < self._end:
            started = time.monotonic()
            for appliance in list(boxes):
                document = http_json(appliance.url("/api/v1/rules"), timeout=2) or {}
                monitor = document.get("monitor", {})
                for rule in document.get("rules", []):
                    if rule.get("rule") == self._rule and \
                            (rule.get("reached") is True) == self._reached:
                        # The round's marks are in the segment, and its figures with the
                        # listener, when the round ends.
                        with self._lock:
                            self.times[appliance.name] = (float(monitor["round_started"]) +
                                                          float(monitor["round_duration"]))
                        boxes.remove(appliance)
                        break
            time.sleep(max(0.0, 1.0 - (time.monotonic() - started)))

    def done(self):
        return all(not t.is_alive() for t in self._threads)

    def wait(self):
        for thread in self._threads:
            thread.join(max(0.0, self._end - time.monotonic()) + 5)
        return dict(self.times)


def first_notifications(fleet, rule, status, since):
    """The first notification of `status` for `rule` per (path, appliance) after `since`,
    and how many each got."""
    first, counts = {}, {}
    for arrived, path, got, labels in fleet.receiver.alerts(since):
        if labels.get("rule") != rule or got != status:
            continue
        appliance = fleet.by_instance.get(labels.get("instance"))
        name = appliance.name if appliance else labels.get("appliance")
        key = (path, name)
        counts[key] = counts.get(key, 0) + 1
        first.setdefault(key, arrived)
    return first, counts


def notification_paths(fleet):
    """The receivers' paths to count. The fleet's alerts and the monitors' own carry the same
    labels, so that Alertmanager merges both paths into one alert and notifies it once, on
    the one route."""
    return ["fleet"]


def notified(fleet, rule, status, since, names, paths):
    first, _ = first_notifications(fleet, rule, status, since)
    return all((path, name) in first for path in paths for name in names)


def latency_phase(fleet, rule, switch, appliances):
    """Switches `rule` on for `appliances`, then off; the latencies from each box's own
    mark (and clearing) to Prometheus's alert and to the receiver, by both paths."""
    names = [a.name for a in appliances]
    paths = notification_paths(fleet)
    bound = 14 * fleet.interval + 30
    started = time.time()
    watch = StateWatch(appliances, rule, True, bound)
    for appliance in appliances:
        switch(appliance, True)
    done = wait_until(lambda: notified(fleet, rule, "firing", started, names, paths)
                      and watch.done(), bound, 0.5)
    on_seconds = time.time() - started
    marks = watch.wait()
    time.sleep(2 * fleet.interval)
    cleared = time.time()
    watch = StateWatch(appliances, rule, False, bound)
    for appliance in appliances:
        switch(appliance, False)
    resolved = wait_until(lambda: notified(fleet, rule, "resolved", cleared, names, paths)
                          and watch.done(), bound, 0.5)
    clears = watch.wait()
    time.sleep(2 * fleet.interval)
    samples = fleet.firing_samples(rule, time.time() - started + 60)
    fired, ended = {}, {}
    for name, times in samples.items():
        after = [t for t in times if name in marks and t >= marks[name] - 0.001]
        if after:
            fired[name] = after[0]
            ended[name] = after[-1] + fleet.interval
    out = {"switched": len(names), "all_fired": bool(done), "all_resolved": bool(resolved),
           "seconds_to_all_notified": on_seconds, "marked": len(marks)}
    out["mark_to_firing"] = quantiles([fired[n] - marks[n] for n in fired])
    out["clear_to_resolved"] = quantiles([ended[n] - clears[n] for n in ended if n in clears])
    for path in paths:
        first, counts = first_notifications(fleet, rule, "firing", started)
        out[f"mark_to_{path}"] = quantiles([first[(path, n)] - marks[n] for n in names
                                            if (path, n) in first and n in marks])
        out[f"{path}_firing_notifications"] = sum(counts.get((path, n), 0) for n in names)
        first, counts = first_notifications(fleet, rule, "resolved", cleared)
        out[f"clear_to_{path}_resolved"] = quantiles(
            [first[(path, n)] - clears[n] for n in names if (path, n) in first and n in clears])
        out[f"{path}_resolved_notifications"] = sum(counts.get((path, n), 0) for n in names)
    return out


def measure(fleet):
    args = fleet.args
    if not wait_until(lambda: fleet.targets_up() == fleet.n, 60 + 0.2 * fleet.n, 1.0):
        raise RuntimeError(f"only {fleet.targets_up()} of {fleet.n} targets up")
    time.sleep(3 * fleet.interval)
    result = {"appliances": fleet.n, "interval": fleet.interval, "rules": len(RULES),
              "export": fleet.export_args,
              "direct_path": fleet.direct, "boot_seconds": fleet.figures["boot_seconds"]}
    result["resources"] = resources(fleet, args.window)
    result["up"] = fleet.targets_up()
    result["scrape_bytes"] = scrape_bytes(fleet)
    result["scrape_duration"] = scrape_durations(fleet, args.window)
    result["prometheus"] = prometheus_figures(fleet, args.window)
    result["firing_at_rest"] = {
        s["metric"]["alertname"]: int(float(s["value"][1]))
        for s in fleet.query('count by (alertname) (ALERTS{alertstate="firing"})', 0)}
    result["latency"] = latency_phase(fleet, SWITCHED_TMP, Appliance.fill_tmp, fleet.appliances)
    return result


def measure_shards(fleet):
    """Two Prometheus shards split the boxes by hashmod and send to the one Alertmanager
    cluster; a central Prometheus federates only the alerts and the watcher's series."""
    result = measure(fleet)
    window = fleet.args.window
    result["shards"] = []
    for shard in range(fleet.shards):
        figures = prometheus_figures(fleet, window, shard)
        figures["targets"] = len(fleet.query('up{job="zantoperfevent"}', shard))
        figures["cpu"] = result["resources"].get(f"prometheus {shard}", {}).get("cpu")
        result["shards"].append(figures)
    central = prometheus_figures(fleet, window, port=FEDERATION_PORT)
    # The central one sees the shards' alerts a federation scrape later.
    time.sleep(2 * fleet.interval)
    promql = 'count by (alertname, rule, instance) (ALERTS{alertstate="firing"})'
    seen = {tuple(sorted(s["metric"].items())) for s in fleet.query(promql, port=FEDERATION_PORT)}
    shards = {tuple(sorted(s["metric"].items())) for s in fleet.query(promql)}
    central["alerts_seen"] = len(seen)
    central["alerts_in_shards"] = len(shards)
    central["alerts_alike"] = seen == shards
    central["rss"] = proc_rss_bytes(fleet.federation.pid)
    result["federation"] = central
    return result


def smoke(fleet):
    """3 appliances: every one scraped, the always-reached rule's alert delivered by
    Prometheus through the clustered Alertmanagers (and by the direct path when the
    monitor has it)."""
    problems = []
    if not wait_until(lambda: fleet.targets_up() == fleet.n, 30, 0.5):
        problems.append(f"{fleet.targets_up()} of {fleet.n} appliances scraped")
    scraped = fleet.query(f'zantoperfevent_rule_reached{{rule="{ALWAYS}"}} == 1')
    if len(scraped) != fleet.n:
        problems.append(f"{len(scraped)} of {fleet.n} appliances show {ALWAYS} reached")
    paths = notification_paths(fleet)
    names = [a.name for a in fleet.appliances[:1]]
    if not wait_until(lambda: notified(fleet, ALWAYS, "firing", 0, names, paths), 40, 0.5):
        first, _ = first_notifications(fleet, ALWAYS, "firing", 0)
        problems.append(f"no notification of {ALWAYS} from appl1 by the paths {paths}; got "
                        f"{sorted(first)}; alerts: {fleet.query('ALERTS')}")
    for problem in problems:
        log("FAIL", problem)
    if not problems:
        log(f"smoke: {fleet.n} of {fleet.n} scraped, {ALWAYS} notified by "
            f"{' and '.join(paths)} path")
    return {"appliances": fleet.n, "problems": problems}


# ---------------------------------------------------------------------------------------
# Faults, each with the outcome it must show.

def watcher_alerts(rules_text):
    """The names of the exported alerts about the watcher: the monitor down (`up`), the
    resource-monitoring service down; None for one that the file lacks."""
    monitor = service = None
    name = None
    for line in rules_text.splitlines():
        line = line.strip()
        if line.startswith("- alert:"):
            name = line.split(":", 1)[1].strip()
        elif line.startswith("expr:") and name:
            expr = line.split(":", 1)[1].strip().strip('"')
            if expr.startswith("up") and "== 0" in expr and monitor is None:
                monitor = name
            elif "zantoperfevent_resource_monitor_up" in expr and service is None:
                service = name
    return monitor, service


def rule_notifications(fleet, names, since, status=None):
    """Notifications about the boxes' rules (not the watcher) of `names` since `since`:
    (time, path, status, appliance, rule)."""
    out = []
    for arrived, path, got, labels in fleet.receiver.alerts(since):
        if "rule" not in labels or (status and got != status):
            continue
        appliance = fleet.by_instance.get(labels.get("instance"))
        name = appliance.name if appliance else labels.get("appliance")
        if name in names:
            out.append((arrived, path, got, name, labels["rule"]))
    return out


def alert_notifications(fleet, alertname, names, since):
    """(firing, resolved) counts of the fleet path's notifications of `alertname`, by box."""
    fired, resolved = {}, {}
    for _, path, got, labels in fleet.receiver.alerts(since):
        if path != "fleet" or labels.get("alertname") != alertname:
            continue
        appliance = fleet.by_instance.get(labels.get("instance"))
        if appliance is None or appliance.name not in names:
            continue
        counts = fired if got == "firing" else resolved
        counts[appliance.name] = counts.get(appliance.name, 0) + 1
    return fired, resolved


def marked(boxes):
    return {a.name: a.reached_rules() or set() for a in boxes}


def settle(fleet):
    if not wait_until(lambda: fleet.targets_up() == fleet.n, 120, 1.0):
        raise RuntimeError(f"only {fleet.targets_up()} of {fleet.n} up between faults")
    time.sleep(2 * fleet.interval)


def sample(fleet, offset):
    """One box in ten, a different tenth for each fault."""
    return [a for a in fleet.appliances if a.index % 10 == offset % 10] or fleet.appliances[:1]


def fault_daemons(fleet, boxes, service_alert):
    names = {a.name for a in boxes}
    before = marked(boxes)
    started = time.time()
    for appliance in boxes:
        Process("daemon", appliance.pids["daemon"]).signal(signal.SIGTERM)
    if service_alert:
        wait_until(lambda: len(alert_notifications(fleet, service_alert, names, started)[0])
                   == len(names), 12 * fleet.interval + 30, 1.0)
    else:
        time.sleep(6 * fleet.interval)
    stopped_for = time.time() - started
    restarted = time.time()
    for appliance in boxes:
        old = Process(f"{appliance.name} daemon", appliance.pids["daemon"])
        if not wait_until(lambda: not old.alive(), 15, 0.1):
            old.signal(signal.SIGKILL)
            wait_until(lambda: not old.alive(), 5, 0.1)
        try:
            os.unlink(appliance.root("/run/zanto/resource_monitor.pid"))
        except FileNotFoundError:
            pass
        started_daemon = appliance.in_box([
            os.path.join(fleet.build, "standins/resource_monitor/zanto-resmond"), "--pidfile",
            "/run/zanto/resource_monitor.pid"])
        if started_daemon.returncode != 0:
            raise RuntimeError(f"{appliance.name}: the daemon did not start again: "
                               f"{started_daemon.stdout}{started_daemon.stderr}")
        appliance.pids["daemon"] = int(open(appliance.root("/run/zanto/resource_monitor.pid"))
                                       .read())
    if service_alert:
        wait_until(lambda: len(alert_notifications(fleet, service_alert, names, started)[1])
                   == len(names), 12 * fleet.interval + 30, 1.0)
    time.sleep(4 * fleet.interval)
    after = marked(boxes)
    held = {(n, r) for n in names for r in before[n] & after[n]}
    false_resolves = [x for x in rule_notifications(fleet, names, started, "resolved")
                      if (x[3], x[4]) in held]
    second = [x for x in rule_notifications(fleet, names, restarted, "firing")
              if (x[3], x[4]) in held]
    fired, resolved = (alert_notifications(fleet, service_alert, names, started)
                       if service_alert else ({}, {}))
    return {"boxes": len(names), "stopped_seconds": stopped_for,
            "rules_marked_throughout": len(held),
            "false_resolves": len(false_resolves), "second_notifications": len(second),
            "service_alert": service_alert, "service_alert_fired": len(fired),
            "service_alert_resolved": len(resolved),
            "met": not false_resolves and not second and bool(service_alert)
                   and len(fired) == len(resolved) == len(names)}


def fault_frozen(fleet, boxes, monitor_alert):
    names = {a.name for a in boxes}
    instances = "|".join(a.instance for a in boxes).replace(".", "\\\\.")
    started = time.time()
    for appliance in boxes:
        Process("monitor", appliance.pids["monitor"]).signal(signal.SIGSTOP)
    seen = {}

    def all_seen():
        if monitor_alert:
            firing = fleet.firing(f'alertname="{monitor_alert}",instance=~"{instances}"')
            got = {n for n, _ in firing}
        else:
            got = {fleet.by_instance[s["metric"]["instance"]].name
                   for s in fleet.query(f'up{{instance=~"{instances}"}} == 0')}
        for name in got:
            seen.setdefault(name, time.time() - started)
        return len(seen) == len(names)
    wait_until(all_seen, 6 * fleet.interval + 15, 0.5)
    time.sleep(max(0, 3 * fleet.interval - (time.time() - started)))
    for appliance in boxes:
        Process("monitor", appliance.pids["monitor"]).signal(signal.SIGCONT)
    wait_until(lambda: len(fleet.query(f'up{{instance=~"{instances}"}} == 1')) == len(names),
               60, 1.0)
    time.sleep(3 * fleet.interval)
    moved = rule_notifications(fleet, {a.name for a in fleet.appliances}, started)
    within = 3 * fleet.interval
    return {"boxes": len(names), "monitor_alert": monitor_alert or "(up == 0, no exported alert)",
            "fired": len(seen), "seconds_to_fire": quantiles(list(seen.values())),
            "rule_notifications_meanwhile": len(moved),
            "which": sorted({f"{x[1]} {x[2]} {x[3]} {x[4]}" for x in moved})[:20],
            "met": len(seen) == len(names) and max(seen.values(), default=1e9) <= within
                   and not moved and bool(monitor_alert)}


NFT_CUT = """table inet zpefleet {
    chain input { type filter hook input priority 0; policy drop; iif "lo" accept; }
    chain output { type filter hook output priority 0; policy drop; oif "lo" accept; }
}
"""


def agree(fleet, appliance):
    box = appliance.reached_rules()
    if box is None:
        return False
    return box == {r for n, r in fleet.firing(f'instance="{appliance.instance}"')
                   if n == appliance.name and r and r[0].isdigit()}


def fault_cut(fleet, boxes, monitor_alert, seconds=60):
    names = {a.name for a in boxes}
    instances = "|".join(a.instance for a in boxes).replace(".", "\\\\.")
    started = time.time()
    for appliance in boxes:
        appliance.in_box(["nft", "-f", "-"], input=NFT_CUT).check_returncode()
    fired = set()

    def watch():
        if monitor_alert:
            fired.update(n for n, _ in fleet.firing(
                f'alertname="{monitor_alert}",instance=~"{instances}"'))
        return time.time() - started >= seconds
    wait_until(watch, seconds + 5, 1.0)
    healed = time.time()
    for appliance in boxes:
        appliance.in_box(["nft", "delete", "table", "inet", "zpefleet"]).check_returncode()
    agreed = {}

    def all_agree():
        for appliance in boxes:
            if appliance.name not in agreed and agree(fleet, appliance):
                agreed[appliance.name] = time.time() - healed
        return len(agreed) == len(names)
    wait_until(all_agree, 12 * fleet.interval, 0.5)
    return {"boxes": len(names), "cut_seconds": healed - started,
            "monitor_alert_fired": len(fired), "agreed": len(agreed),
            "seconds_to_agree": quantiles(list(agreed.values())),
            "met": len(fired) == len(names) and len(agreed) == len(names)
                   and max(agreed.values(), default=1e9) <= 3 * fleet.interval}


def delay_link(fleet, appliance, delay):
    """The box's link through a vde hub and a wirefilter that delays both directions."""
    i = appliance.index
    vde = os.path.join(fleet.args.work, f"vde{i}")
    os.makedirs(vde, exist_ok=True)
    commands = [f"link add brd{i} type bridge forward_delay 0",
                f"link set {appliance.link} nomaster",
                f"link set {appliance.link} master brd{i}",
                f"tuntap add tapa{i} mode tap", f"tuntap add tapb{i} mode tap",
                f"link set tapa{i} master brd{i} up", f"link set tapb{i} master br0 up",
                f"link set brd{i} up"]
    subprocess.run(["ip", "-batch", "-"], input="\n".join(commands) + "\n", text=True,
                   check=True)
    pidfile = os.path.join(vde, "switch.pid")
    subprocess.run(["vde_switch", "--daemon", "--hub", "--tap", f"tapa{i}", "--sock",
                    os.path.join(vde, "sock"), "--pidfile", pidfile],
                   stdin=subprocess.DEVNULL, stdout=open(os.path.join(vde, "switch.log"), "w"),
                   stderr=subprocess.STDOUT, check=True)
    def switch_pid():
        try:
            return int(open(pidfile).read())
        except (OSError, ValueError):
            return None
    if not wait_until(switch_pid, 5, 0.05):
        raise RuntimeError(f"vde_switch of {appliance.name} wrote no pid")
    fleet.extra.append(Process(f"vde_switch {i}", switch_pid()))
    # Its console reads standard input: a pipe that this process holds, so that it stops
    # when the harness goes, however it goes.
    wire = subprocess.Popen(["wirefilter", "-v", f"{os.path.join(vde, 'sock')}:tap://tapb{i}",
                             "-d", delay], stdin=subprocess.PIPE,
                            stdout=open(os.path.join(vde, "wirefilter.log"), "w"),
                            stderr=subprocess.STDOUT, start_new_session=True)
    fleet.extra.append(Process(f"wirefilter {i}", wire.pid, wire))


def undelay_link(fleet, appliance):
    i = appliance.index
    mine = [p for p in fleet.extra if p.name in (f"vde_switch {i}", f"wirefilter {i}")]
    stop_all(mine)
    fleet.extra = [p for p in fleet.extra if p not in mine]
    commands = [f"link set {appliance.link} nomaster", f"link set {appliance.link} master br0",
                f"link del tapa{i}", f"link del tapb{i}", f"link del brd{i}"]
    subprocess.run(["ip", "-force", "-batch", "-"], input="\n".join(commands) + "\n", text=True)


def fault_delay(fleet, boxes, seconds=60):
    instances = "|".join(a.instance for a in boxes).replace(".", "\\\\.")
    delayed = []
    try:
        for appliance in boxes:
            delayed.append(appliance)
            delay_link(fleet, appliance, "200+50")
        started = time.time()
        time.sleep(seconds)
        window = int(time.time() - started)
        up = fleet.query(f'min_over_time(up{{instance=~"{instances}"}}[{window}s])')
        durations = []
        for series in fleet.query(f'scrape_duration_seconds{{instance=~"{instances}"}}'
                                  f'[{window}s]'):
            durations += [float(v) for _, v in series["values"]]
    finally:
        for appliance in delayed:
            undelay_link(fleet, appliance)
    always_up = sum(1 for s in up if float(s["value"][1]) == 1)
    timeout = max(1, fleet.interval - 1)
    q_ = quantiles(durations)
    return {"boxes": len(boxes), "delay": "200 ms ± 50 ms each way", "seconds": window,
            "always_up": always_up, "scrape_duration": q_, "scrape_timeout": timeout,
            "met": always_up == len(boxes) and q_ is not None and q_["max"] < timeout}


def fault_burst(fleet):
    names = [a.name for a in fleet.appliances]
    paths = notification_paths(fleet)
    started = time.time()
    for appliance in fleet.appliances:
        appliance.fill_tmp(True)
    wait_until(lambda: first_notifications(fleet, SWITCHED_TMP, "firing", started)[0],
               12 * fleet.interval + 30, 0.2)
    killed = time.time()
    fleet.alertmanagers[0].signal(signal.SIGKILL)
    wait_until(lambda: notified(fleet, SWITCHED_TMP, "firing", started, names, paths),
               12 * fleet.interval + 60, 0.5)
    _, fired = first_notifications(fleet, SWITCHED_TMP, "firing", started)
    fleet.servers.remove(fleet.alertmanagers[0])
    fleet.start_alertmanager(0)
    wait_until(lambda: http_get(f"http://{HUB}:{ALERTMANAGER_PORTS[0][0]}/-/ready")[0] == 200,
               30)
    time.sleep(3 * fleet.interval)
    cleared = time.time()
    for appliance in fleet.appliances:
        appliance.fill_tmp(False)
    wait_until(lambda: notified(fleet, SWITCHED_TMP, "resolved", cleared, names, paths),
               12 * fleet.interval + 60, 0.5)
    time.sleep(2 * fleet.interval)
    _, resolved = first_notifications(fleet, SWITCHED_TMP, "resolved", cleared)
    out = {"alerts": len(names), "killed_after_seconds": killed - started}
    met = True
    for path in paths:
        for what, counts, since in (("firing", fired, started), ("resolved", resolved, cleared)):
            got = [counts.get((path, n), 0) for n in names]
            distinct = fleet.receiver.starts(fleet, SWITCHED_TMP, what, since)
            out[f"{path}_{what}_missing"] = got.count(0)
            out[f"{path}_{what}_twice"] = sum(1 for c in got if c > 1)
            # Twice on the wire, but the same alert: the killed member had sent it and not
            # yet told its peer.
            out[f"{path}_{what}_twice_same_alert"] = sum(
                1 for n in names if counts.get((path, n), 0) > 1
                and len(distinct.get((path, n), ())) == 1)
            met = met and not out[f"{path}_{what}_missing"] and not out[f"{path}_{what}_twice"]
    out["met"] = met
    return out


def fault_prometheus_restart(fleet):
    started = time.time()
    old = fleet.prometheus[0]
    stop_all([old], grace=30)
    fleet.servers.remove(old)
    fleet.start_prometheus(0)
    ready = wait_until(lambda: fleet.prom(0, "/-/ready", raw=True) == 200, 60)
    down_for = time.time() - started
    time.sleep(8 * fleet.interval)
    every = {a.name for a in fleet.appliances}
    sent = rule_notifications(fleet, every, started)
    return {"down_seconds": down_for, "ready": bool(ready), "notifications_after": len(sent),
            "firing_alerts": len(fleet.query('ALERTS{alertstate="firing"}')),
            "met": bool(ready) and not sent}


def faults(fleet):
    if not wait_until(lambda: fleet.targets_up() == fleet.n, 60 + 0.2 * fleet.n, 1.0):
        raise RuntimeError(f"only {fleet.targets_up()} of {fleet.n} targets up")
    names = [a.name for a in fleet.appliances]
    wait_until(lambda: notified(fleet, ALWAYS, "firing", 0, names, ["fleet"]),
               12 * fleet.interval + 60, 1.0)
    monitor_alert, service_alert = watcher_alerts(fleet.exported_rules)
    result = {"appliances": fleet.n, "interval": fleet.interval, "direct_path": fleet.direct,
              "faults": {}}
    steps = [
        ("daemons stopped and started", lambda: fault_daemons(fleet, sample(fleet, 1),
                                                              service_alert)),
        ("monitors frozen", lambda: fault_frozen(fleet, sample(fleet, 2), monitor_alert)),
        ("appliances cut off", lambda: fault_cut(fleet, sample(fleet, 3), monitor_alert)),
        ("links delayed", lambda: fault_delay(fleet, sample(fleet, 4))),
        ("Alertmanager killed in a burst", lambda: fault_burst(fleet)),
        ("Prometheus restarted", lambda: fault_prometheus_restart(fleet)),
    ]
    only = fleet.args.only
    for name, step in steps:
        if only and not any(o in name for o in only):
            continue
        settle(fleet)
        log("fault:", name)
        try:
            result["faults"][name] = step()
        except Exception as error:  # noqa: BLE001 - the next fault still runs
            result["faults"][name] = {"error": repr(error), "met": False,
                                      "where": traceback.format_exc()[-1500:]}
        log(name, json.dumps(result["faults"][name]))
    return result


# ---------------------------------------------------------------------------------------
# The table.

def ms(value):
    return "–" if value is None else f"{value * 1000:.2f}"


def seconds(q_):
    return "–" if not q_ else f"{q_['p50']:.1f} / {q_['p99']:.1f} / {q_['max']:.1f}"


def table(results):
    """Markdown, one column per run, in the order of their sizes."""
    results = sorted(results, key=lambda r: r["appliances"])
    rows = []

    def row(label, fn):
        cells = []
        for r in results:
            try:
                cells.append(fn(r))
            except (KeyError, TypeError, ZeroDivisionError):
                cells.append("–")
        rows.append(f"| {label} | " + " | ".join(cells) + " |")

    mib = 1024 * 1024
    row("appliances up", lambda r: f"{r['up']} of {r['appliances']}")
    row("the machine's load average (15 processors, shared)",
        lambda r: f"{r['resources']['load_average']:.1f}")
    row("boot of the fleet, s", lambda r: f"{r['boot_seconds']:.0f}")
    for role in ("monitor", "daemon"):
        row(f"{role} RSS, MB (mean / max)",
            lambda r, role=role: f"{r['resources'][role]['rss_mean'] / mib:.1f} / "
                                 f"{r['resources'][role]['rss_max'] / mib:.1f}")
        row(f"{role} PSS (its share of what it maps), MB (mean)",
            lambda r, role=role: f"{r['resources'][role]['pss_mean'] / mib:.1f}")
        row(f"{role} CPU, % of one processor (mean / max)",
            lambda r, role=role: f"{r['resources'][role]['cpu_mean'] * 100:.3f} / "
                                 f"{r['resources'][role]['cpu_max'] * 100:.3f}")
    row("monitor + daemon CPU, CPU-s per minute",
        lambda r: f"{(r['resources']['monitor']['cpu_mean'] + r['resources']['daemon']['cpu_mean']) * 60:.2f}")
    row("scrape, bytes plain / gzip",
        lambda r: f"{r['scrape_bytes']['plain']:.0f} / {r['scrape_bytes']['gzip']:.0f}"
                  + ("" if r["scrape_bytes"]["gzip_served"] else " (gzip computed here)"))
    row("scrape duration, ms (p50 / p99 / max)",
        lambda r: f"{ms(r['scrape_duration']['p50'])} / {ms(r['scrape_duration']['p99'])} / "
                  f"{ms(r['scrape_duration']['max'])}")
    lat = "latency"
    row("mark → Prometheus firing, s (p50 / p99 / max)", lambda r: seconds(r[lat]["mark_to_firing"]))
    row("mark → notification, fleet path, s", lambda r: seconds(r[lat]["mark_to_fleet"]))
    row("mark → notification, direct path, s",
        lambda r: seconds(r[lat]["mark_to_direct"]) if r["direct_path"] else "not in this build")
    row("clearing → Prometheus resolved, s", lambda r: seconds(r[lat]["clear_to_resolved"]))
    row("clearing → resolved notification, fleet path, s",
        lambda r: seconds(r[lat]["clear_to_fleet_resolved"]))
    row("clearing → resolved notification, direct path, s",
        lambda r: seconds(r[lat]["clear_to_direct_resolved"]) if r["direct_path"] else "–")
    row("notifications per transition, fleet path (firing / resolved)",
        lambda r: f"{r[lat]['fleet_firing_notifications'] / r[lat]['switched']:.2f} / "
                  f"{r[lat]['fleet_resolved_notifications'] / r[lat]['switched']:.2f}")
    row("notifications per transition, direct path (firing / resolved)",
        lambda r: f"{r[lat]['direct_firing_notifications'] / r[lat]['switched']:.2f} / "
                  f"{r[lat]['direct_resolved_notifications'] / r[lat]['switched']:.2f}")
    row("Prometheus RSS, MB", lambda r: f"{r['prometheus']['rss'] / mib:.0f}")
    row("Prometheus CPU, % of one processor",
        lambda r: f"{r['resources']['prometheus 0']['cpu'] * 100:.1f}")
    row("head series", lambda r: f"{r['prometheus']['head_series']:.0f}")
    row("samples appended per second", lambda r: f"{r['prometheus']['samples_per_second']:.0f}")
    row("rule evaluation per group, ms (mean / max)",
        lambda r: "; ".join(f"{name} {g.get('mean', 0) * 1000:.1f} / {g.get('max', 0) * 1000:.1f}"
                            for name, g in sorted(r["prometheus"]["rule_groups"].items())))
    head = "| | " + " | ".join(f"{r['appliances']} appliances" for r in results) + " |"
    return "\n".join([head, "|---|" + "---|" * len(results)] + rows) + "\n"


def shards_table(result):
    """The scaled copy of the recommended layout: each shard, and the central one."""
    mib = 1024 * 1024
    rows = ["| | " + " | ".join(f"shard {i}" for i in range(len(result["shards"])))
            + " | central (federation) |",
            "|---|" + "---|" * (len(result["shards"]) + 1)]

    def row(label, fn, central="–"):
        rows.append(f"| {label} | " + " | ".join(fn(s) for s in result["shards"]) +
                    f" | {central} |")
    fed = result["federation"]
    row("appliances scraped", lambda s: f"{s['targets']}")
    row("head series", lambda s: f"{s['head_series']:.0f}",
        f"{fed['head_series']:.0f}" if fed.get("head_series") else "–")
    row("samples appended per second", lambda s: f"{s['samples_per_second']:.0f}",
        f"{fed['samples_per_second']:.0f}" if fed.get("samples_per_second") else "–")
    row("RSS, MB", lambda s: f"{s['rss'] / mib:.0f}", f"{fed['rss'] / mib:.0f}")
    row("CPU, % of one processor", lambda s: f"{s['cpu'] * 100:.1f}")
    groups = sorted({g for s in result["shards"] for g in s["rule_groups"]})
    for group in groups:
        row(f"evaluation of {group}, ms (mean / max)",
            lambda s, g=group: f"{s['rule_groups'][g]['mean'] * 1000:.0f} / "
                               f"{s['rule_groups'][g]['max'] * 1000:.0f}")
    row("firing alerts (by alert, rule and appliance)", lambda s: "",
        f"{fed['alerts_seen']}, the shards' {fed.get('alerts_in_shards', '?')}"
        + (", the same" if fed.get("alerts_alike") else ""))
    return "\n".join(rows) + "\n"


def faults_table(result):
    rows = ["| fault | outcome | met |", "|---|---|---|"]
    for name, fault in result["faults"].items():
        shown = {k: v for k, v in fault.items() if k not in ("met", "where", "which")}
        text = "; ".join(f"{k} {fmt(v)}" for k, v in shown.items())
        rows.append(f"| {name} | {text} | {'yes' if fault.get('met') else 'no'} |")
    return "\n".join(rows) + "\n"


def projection(result, target):
    """The measured per-appliance costs of a run, scaled to `target` appliances: what one
    Prometheus (or the sum of its shards) would carry."""
    n, interval = result["appliances"], result["interval"]
    scale = target / n
    mib = 1024 * 1024
    prom = result["prometheus"]
    plain, zipped = result["scrape_bytes"]["plain"], result["scrape_bytes"]["gzip"]
    cpu = result["resources"]["prometheus 0"]["cpu"]
    rows = [f"| | measured, {n} appliances | per appliance | {target:,} appliances |",
            "|---|---|---|---|"]

    def row(label, measured, unit=""):
        rows.append(f"| {label} | {measured:,.0f}{unit} | {measured / n:,.2f}{unit} | "
                    f"{measured * scale:,.0f}{unit} |")
    row("head series", prom["head_series"])
    row("samples appended per second", prom["samples_per_second"])
    row("Prometheus RSS, MB", prom["rss"] / mib)
    row("Prometheus CPU, % of one processor", cpu * 100)
    row("scrape traffic, kB/s plain", plain * n / interval / 1000)
    row("scrape traffic, kB/s gzipped", zipped * n / interval / 1000)
    for name, group in sorted(prom["rule_groups"].items()):
        row(f"evaluation of {name}, ms (mean)", group.get("mean", 0) * 1000)
    return "\n".join(rows) + "\n"


def fmt(value):
    if isinstance(value, dict) and "p50" in value:
        return f"{value['p50']:.2f}/{value['p99']:.2f}/{value['max']:.2f}"
    if isinstance(value, float):
        return f"{value:.1f}"
    return str(value)


# ---------------------------------------------------------------------------------------
# Stages: the outer one checks and makes the private root and the hub's network
# namespace; the inner one, inside them, builds and measures the fleet.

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
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    parser.add_argument("--group-tag", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--work", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--data", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--bound", type=int, default=None, help=argparse.SUPPRESS)
    args = parser.parse_args(argv)
    if args.appliances is None:
        args.appliances = 3 if args.mode == "smoke" else 10
    if args.interval is None:
        args.interval = 2 if args.mode == "smoke" else 5
    if args.out is None:
        args.out = os.path.join(args.build, "bench", "fleet")
    if not 1 <= args.appliances <= 4000:
        parser.error("--appliances: 1 to 4000")
    if not 1 <= args.interval <= 60:
        parser.error("--interval: 1 to 60")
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
            "--window", str(args.window), "--group-tag", tag, "--work", work,
            *[x for o in args.only for x in ("--only", o)],
            *[x for e in args.export for x in ("--export=" + e,)],
            *[x for m in args.monitor_arg for x in ("--monitor-arg=" + m,)],
            "--data", "/var/tmp/zpe-fleet-data", "--bound", str(args.bound)]
    inner = subprocess.Popen(argv, env=dict(os.environ, ZPE_TEST_OUTPUT_DIR=work))
    # Ctrl-C reaches the inner stage too, which stops its fleet; this one waits for it and
    # then removes whatever groups a killed inner stage left.
    signal.signal(signal.SIGINT, signal.SIG_IGN)
    signal.signal(signal.SIGTERM, lambda *_: inner.send_signal(signal.SIGTERM))
    status = inner.wait()
    remove_groups(f"zpe-fleet.{tag}")
    return status


def inner(args):
    def stop(number, _):
        raise KeyboardInterrupt(f"signal {number}")
    signal.signal(signal.SIGTERM, stop)
    fleet = Fleet(args, args.mode)
    status = 1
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
            status = 0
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
    except Exception as error:  # noqa: BLE001 - any failure still tears the fleet down
        log("failed:", repr(error))
        status = 1
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        fleet.down()
        # Hundreds of processes stopping at once under load take a while to be reaped.
        left = wait_until(lambda: not fleet.leftovers(), 30, 0.5) or fleet.leftovers()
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
        for path in args.results:
            print(projection(json.load(open(path)), args.target), end="")
        return 0
    if args.mode == "limits":
        for name, what, least in limits_needed(args.appliances):
            have = sysctl(name)
            mark = "ok" if have is None or have >= least else "MISSING"
            print(f"{name} = {have}; {args.appliances} appliances need {least} ({what}): {mark}")
        return 0
    return inner(args) if args.inner else outer(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
