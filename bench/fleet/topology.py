"""The fleet's topology: the appliances, each in network, mount and IPC namespaces of its
own behind a veth on the hub's bridge, what the kernel must allow for them, and the
processes that the harness starts and stops by pid."""

import os
import resource
import shutil
import signal
import subprocess
import math
import time
import urllib.parse

import psutil

from support import HERE, Refused, http_get, http_json, log, q, run, wait_until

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
# The run stops, and tears its fleet down, when the machine's available memory falls below
# this: the machine is shared, and without swap a shortage ends someone's build.
MEMORY_FLOOR = 4 << 30
# Boxes start this many at a time, each wave once the last one's monitors answer, so that
# the machine is not asked to start a thousand monitors' first rounds at once.
WAVE = 50
# The appliance's /tmp is 2 MiB; 1.25 MiB puts it past the tmp rule's 50 % and short of its
# 95 %. The burst fills every box's at once, and it is memory that nothing can reclaim: at
# 1,000 boxes 1.25 GB, where 5 MiB of 8 took the shared machine below its floor.
TMP_FILL_BYTES = 1280 * 1024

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
def address_of(index):
    host = 16 + index
    return f"10.77.{host >> 8}.{host & 255}"


def mac_of(index, side):
    return f"02:77:{side:02x}:00:{index >> 8:02x}:{index & 255:02x}"


def sysctl(name):
    try:
        with open("/proc/sys/" + name.replace(".", "/")) as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return None


# What a box costs until a run has measured its first wave: the `limits` command's
# figures (a box of the 1,000-box run: 10.5 tasks, about 10 MB once its history is on disk,
# some 60 descriptors).
ESTIMATED_BOX = {"tasks": 11, "memory": 12 << 20, "descriptors": 64, "measured": 0}
# What the servers beside the boxes take per box: Prometheus's memory (about 0.9 MB a box
# at 250 and 1,000) and a descriptor each for Prometheus's scrape and the Alertmanagers'
# connections from the box's monitor.
SERVER_MEMORY_PER_BOX = 1 << 20
SERVER_DESCRIPTORS_PER_BOX = 3
# The margin over what the first wave measured: a box forks now and then (its service's
# `sleep`, a delivery's retries), and the first wave may be a little lighter than a busy one.
MARGIN = 1.25


def static_limits(n):
    """(sysctl, what it is, the least that N appliances need) for the limits that follow
    from the layout alone."""
    # Every box resolves the hub and the hub every box: 2 N neighbour entries, which the
    # kernel counts over all namespaces; a burst of N scrapes or alerts arrives at the
    # bridge at once; Prometheus and the Alertmanagers watch their files with inotify.
    return [
        ("net.ipv4.neigh.default.gc_thresh3", "neighbour entries, hard bound", 2 * n + 64),
        ("net.ipv4.neigh.default.gc_thresh2", "neighbour entries kept without collection",
         2 * n + 64),
        ("net.core.netdev_max_backlog", "packets queued on a processor", max(1000, 2 * n)),
        ("fs.inotify.max_user_instances", "inotify instances of one user", 32),
    ]


def tasks_in_use():
    """Every task (thread) on the machine now: the total of /proc/loadavg."""
    return int(open("/proc/loadavg").read().split()[3].split("/")[1])


def memory_available():
    return psutil.virtual_memory().available


def descriptors_in_use():
    return int(open("/proc/sys/fs/file-nr").read().split()[0])


def measured_limits(n, started, box):
    """(what, have, the least that the N − `started` boxes still to come need) from what a
    box measured (`box`: its tasks, memory and descriptors) and what the machine uses now."""
    to_come = n - started
    soft, _ = resource.getrlimit(resource.RLIMIT_NOFILE)
    mib = 1 << 20
    return [
        ("kernel.pid_max (process ids)", sysctl("kernel.pid_max"),
         tasks_in_use() + math.ceil(MARGIN * box["tasks"] * to_come)),
        ("kernel.threads-max (threads)", sysctl("kernel.threads-max"),
         tasks_in_use() + math.ceil(MARGIN * box["tasks"] * to_come)),
        ("fs.file-max (open files of the machine)", sysctl("fs.file-max"),
         descriptors_in_use() + math.ceil(MARGIN * (box["descriptors"] +
                                                    SERVER_DESCRIPTORS_PER_BOX) * to_come)),
        ("open files of the harness and its servers (ulimit -n)", soft,
         SERVER_DESCRIPTORS_PER_BOX * n + 256),
        ("available memory, MiB, above the floor of "
         f"{MEMORY_FLOOR // mib} MiB", memory_available() // mib,
         (MEMORY_FLOOR + math.ceil(MARGIN * box["memory"] * to_come) +
          SERVER_MEMORY_PER_BOX * n) // mib),
    ]


def check_limits(n, started=0, box=None):
    """Refuses a fleet of N that the machine's limits do not fit: before anything starts,
    by the layout's own limits; after the first wave (`started` boxes), by what one of its
    boxes measured."""
    missing = []
    for name, what, least in static_limits(n):
        have = sysctl(name)
        if have is not None and have < least:
            missing.append(f"  {name} = {have}, {n} appliances need at least {least} ({what})")
    if box is not None:
        for what, have, least in measured_limits(n, started, box):
            if have is not None and have < least:
                missing.append(f"  {what} = {have}, {n} appliances need at least {least} "
                               f"(a box measured {box['tasks']:.1f} tasks, "
                               f"{box['memory'] / (1 << 20):.1f} MiB, "
                               f"{box['descriptors']:.0f} descriptors)")
    if missing:
        raise Refused("the machine's limits do not fit this fleet; the harness raises none "
                      "itself:\n" + "\n".join(missing))


def check_can_run(mode, build):
    if os.geteuid() != 0:
        raise Refused("needs root: it makes network, mount and IPC namespaces, control "
                      "groups and a bridge")
    needed = ["ip", "unshare", "nsenter", "setsid"]
    if mode in ("faults", "smoke"):
        needed += ["nft"]
    if mode == "faults":
        needed += ["vde_switch", "wirefilter"]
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


class Process:
    """A process that the harness started, stopped by its pid."""

    def __init__(self, name, pid, popen=None):
        self.name, self.pid, self.popen = name, pid, popen

    def alive(self):
        if self.popen is not None:
            return self.popen.poll() is None
        try:
            return psutil.Process(self.pid).status() != psutil.STATUS_ZOMBIE
        except psutil.Error:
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


def _process(pid):
    try:
        return psutil.Process(pid)
    except psutil.Error:
        return None


def proc_cpu_seconds(pid):
    """User and system CPU seconds of the process so far."""
    process = _process(pid)
    try:
        times = process.cpu_times()
        return times.user + times.system
    except (psutil.Error, AttributeError):
        return None


def proc_pss_bytes(pid):
    """What the process holds of its own: its share of every page it maps."""
    try:
        return _process(pid).memory_full_info().pss
    except (psutil.Error, AttributeError):
        return None


def proc_rss_bytes(pid):
    try:
        return _process(pid).memory_info().rss
    except (psutil.Error, AttributeError):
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

    def answers(self):
        """Whether the monitor has done its first round: /metrics answers 503 until then."""
        return http_get(self.url("/metrics"), timeout=2)[0] == 200

    def box_processes(self):
        """The keeper and every process below it, as psutil sees them now."""
        try:
            keeper = psutil.Process(self.keeper.pid)
            return [keeper] + keeper.children(recursive=True)
        except psutil.Error:
            return []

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


def kernel_memory():
    """What the kernel holds that it cannot reclaim for the processes and namespaces it
    runs: unreclaimable slab (namespaces, devices, sockets), kernel stacks, page tables."""
    fields = {}
    for line in open("/proc/meminfo"):
        name, value = line.split(":", 1)
        fields[name] = int(value.split()[0]) * 1024
    return fields["SUnreclaim"] + fields["KernelStack"] + fields["PageTables"]


def box_cost(boxes, kernel_before):
    """What one box of `boxes` costs the machine, the mean over them: its tasks, its open
    descriptors, and its memory: its processes' share of what they map (PSS), its tmpfs,
    and the kernel's unreclaimable memory that the boxes added. The available memory that
    they took would also count the page cache of their histories, which the kernel writes
    back and reclaims, and the builds of others on a shared machine."""
    tasks = descriptors = pss = tmpfs = 0
    for appliance in boxes:
        for process in appliance.box_processes():
            try:
                with process.oneshot():
                    tasks += process.num_threads()
                    descriptors += process.num_fds()
                    pss += process.memory_full_info().pss
            except psutil.Error:
                pass
        for path in ("/usr/zanto", "/tmp", "/run/zanto"):
            try:
                tmpfs += shutil.disk_usage(appliance.root(path)).used
            except OSError:
                pass
    kernel = max(0, kernel_memory() - kernel_before)
    n = len(boxes)
    return {"tasks": tasks / n, "descriptors": descriptors / n,
            "memory": (pss + tmpfs + kernel) / n, "memory_pss": pss / n,
            "memory_tmpfs": tmpfs / n, "memory_kernel": kernel / n, "measured": n}


class Topology:
    """The hub and the boxes; services.Fleet adds the servers beside them."""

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
        self.extra = []
        self.wave = args.wave
        self.boot = {"waves": []}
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

    def box_name(self, labels):
        """The box that a series or an alert is about: by the scrape's `instance` where it
        has one (`up`, the monitor down), else by its `appliance`, which the rules' alerts
        and the appliances' own carry instead."""
        appliance = self.by_instance.get(labels.get("instance"))
        return appliance.name if appliance else labels.get("appliance")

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

    def start_boxes(self):
        """Starts the boxes in waves, each once the last one's monitors answer; measures
        what a box of the first wave costs, and refuses the rest when the machine's limits
        do not fit them. Returns that cost."""
        waves = [self.appliances[i:i + self.wave] for i in range(0, self.n, self.wave)]
        box = None
        for number, wave in enumerate(waves):
            before = kernel_memory()
            self.start_wave(wave)
            if box is None:
                box = box_cost(wave, before)
                log(f"a box measured {box['tasks']:.1f} tasks, "
                    f"{box['memory'] / (1 << 20):.1f} MiB, {box['descriptors']:.0f} "
                    "descriptors")
                check_limits(self.n, len(wave), box)
            self.boot["waves"].append({"boxes": len(wave), "load": os.getloadavg()[0],
                                       "available_mib": memory_available() >> 20})
            log(f"wave {number + 1} of {len(waves)}: {sum(len(w) for w in waves[:number + 1])}"
                f" boxes up, load {os.getloadavg()[0]:.1f}")
        return box

    def start_wave(self, wave):
        for appliance in wave:
            appliance.start(self.bound)
        # Each box's link goes into its network namespace, once unshare has made it.
        hub = os.readlink("/proc/self/ns/net")
        for appliance in wave:
            if not wait_until(lambda: appliance.namespace() not in (None, hub), 10, 0.01):
                raise RuntimeError(f"{appliance.name} has no network namespace of its own")
        commands = [c for a in wave for c in a.link_commands()]
        subprocess.run(["ip", "-batch", "-"], input="\n".join(commands) + "\n", text=True,
                       check=True)
        pending = list(wave)

        def all_answer():
            pending[:] = [a for a in pending if not (a.ready() and a.answers())]
            return not pending
        if not wait_until(all_answer, 60 + 0.5 * len(wave), 0.2):
            raise RuntimeError(f"{len(pending)} appliances not ready, first {pending[0].name}")

    def stop_boxes(self, others):
        """Every box's processes and `others`, then the keepers, and the control groups."""
        stop_all([p for a in self.appliances for p in a.processes()] + others)
        stop_all([a.keeper for a in self.appliances if a.keeper is not None])
        remove_groups(self.group)
        # The histories are a thousand boxes' worth of disk; the logs beside them stay.
        for appliance in self.appliances:
            shutil.rmtree(os.path.join(appliance.dir, "lib"), ignore_errors=True)

    def box_leftovers(self):
        """What the teardown left of the boxes: processes alive, control groups there."""
        left = [p.name for a in self.appliances for p in a.processes() + [a.keeper]
                if p is not None and p.alive()]
        left += [os.path.join(CGROUP_ROOT, c, self.group) for c in CONTROLLERS
                 if os.path.isdir(os.path.join(CGROUP_ROOT, c, self.group))]
        return left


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


