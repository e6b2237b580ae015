"""The faults, each on a tenth of the boxes (or on the servers), each with the outcome it
must show."""

import json
import os
import signal
import subprocess
import time
import traceback

from checks import box_of, check_notifications
from scenarios import HEARTBEAT, first_notifications, notification_paths, notified
from services import GROUP_INTERVAL, PEER_TIMEOUT
from support import http_get, log, quantiles, wait_until
from topology import ALERTMANAGER_PORTS, ALWAYS, HUB, SWITCHED_TMP, Process, stop_all


# How long the Alertmanagers are watched at rest before the burst, for their cost.
QUIET_SECONDS = 20


def duration_seconds(text):
    """Prometheus's duration (`30s`, `1m30s`, `2h`) in seconds."""
    units = {"ms": 0.001, "s": 1, "m": 60, "h": 3600, "d": 86400, "w": 604800, "y": 31536000}
    total, number = 0.0, ""
    text = text.strip().strip('"')
    i = 0
    while i < len(text):
        if text[i].isdigit():
            number += text[i]
            i += 1
            continue
        unit = "ms" if text.startswith("ms", i) else text[i]
        total += int(number or 0) * units.get(unit, 0)
        number, i = "", i + len(unit)
    return total


def exported_alerts(rules_text):
    """Each alert of the exported file, by name: its expression and its `for:` in seconds
    (0 without one). The file is the tool's own output, one key a line."""
    alerts, name = {}, None
    for line in rules_text.splitlines():
        line = line.strip()
        if line.startswith("- alert:"):
            name = line.split(":", 1)[1].strip().strip('"')
            alerts.setdefault(name, {"expr": "", "for": 0.0})
        elif name and line.startswith("expr:"):
            alerts[name]["expr"] = line.split(":", 1)[1].strip().strip('"')
        elif name and line.startswith("for:"):
            alerts[name]["for"] = duration_seconds(line.split(":", 1)[1])
    return alerts


def watcher_alerts(rules_text):
    """The names of the exported alerts about the watcher: the monitor down (`up`), the
    resource-monitoring service down; None for one that the file lacks."""
    monitor = service = None
    for name, alert in exported_alerts(rules_text).items():
        expr = alert["expr"]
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
        name = fleet.box_name(labels)
        if name in names:
            out.append((arrived, path, got, name, labels["rule"]))
    return out


def alert_notifications(fleet, alertname, names, since):
    """(firing, resolved) counts of the fleet path's notifications of `alertname`, by box."""
    fired, resolved = {}, {}
    for _, path, got, labels in fleet.receiver.alerts(since):
        if path != "fleet" or labels.get("alertname") != alertname:
            continue
        name = fleet.box_name(labels)
        if name not in names:
            continue
        counts = fired if got == "firing" else resolved
        counts[name] = counts.get(name, 0) + 1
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


def restart_daemon(fleet, appliance):
    """Starts the box's resource-monitoring daemon again, once the stopped one is gone."""
    old = Process(f"{appliance.name} daemon", appliance.pids["daemon"])
    if not wait_until(lambda: not old.alive(), 15, 0.1):
        old.signal(signal.SIGKILL)
        wait_until(lambda: not old.alive(), 5, 0.1)
    try:
        os.unlink(appliance.root("/run/zanto/resource_monitor.pid"))
    except FileNotFoundError:
        pass
    started = appliance.in_box([
        os.path.join(fleet.build, "standins/resource_monitor/zanto-resmond"), "--pidfile",
        "/run/zanto/resource_monitor.pid"])
    if started.returncode != 0:
        raise RuntimeError(f"{appliance.name}: the daemon did not start again: "
                           f"{started.stdout}{started.stderr}")
    appliance.pids["daemon"] = int(open(appliance.root("/run/zanto/resource_monitor.pid"))
                                   .read())


def cut(appliance, on):
    """Drops everything but loopback in the box's namespace, or lets it through again."""
    if on:
        appliance.in_box(["nft", "-f", "-"], input=NFT_CUT).check_returncode()
    else:
        appliance.in_box(["nft", "delete", "table", "inet", "zpefleet"]).check_returncode()


def restart_prometheus(fleet):
    """Stops the first Prometheus, starts it again on the same data; whether it became
    ready."""
    old = fleet.prometheus[0]
    stop_all([old], grace=30)
    fleet.servers.remove(old)
    fleet.start_prometheus(0)
    return wait_until(lambda: fleet.prom(0, "/-/ready", raw=True) == 200, 60)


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
        restart_daemon(fleet, appliance)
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
    wait_until(all_seen, 6 * fleet.interval + 15 + exported_alerts(fleet.exported_rules)
               .get(monitor_alert, {}).get("for", 0), 0.5)
    time.sleep(max(0, 3 * fleet.interval - (time.time() - started)))
    for appliance in boxes:
        Process("monitor", appliance.pids["monitor"]).signal(signal.SIGCONT)
    # A scrape times out, an evaluation sees it, and the alert's `for:` passes.
    delay = exported_alerts(fleet.exported_rules).get(monitor_alert, {}).get("for", 0)
    wait_until(lambda: len(fleet.query(f'up{{instance=~"{instances}"}} == 1')) == len(names),
               60, 1.0)
    time.sleep(3 * fleet.interval)
    moved = rule_notifications(fleet, {a.name for a in fleet.appliances}, started)
    within = 3 * fleet.interval + delay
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
    return box == {r for n, r in fleet.firing(f'appliance="{appliance.name}"')
                   if n == appliance.name and r and r[0].isdigit()}


def fault_cut(fleet, boxes, monitor_alert, seconds=60):
    names = {a.name for a in boxes}
    instances = "|".join(a.instance for a in boxes).replace(".", "\\\\.")
    started = time.time()
    for appliance in boxes:
        cut(appliance, True)
    fired = set()

    def watch():
        if monitor_alert:
            fired.update(n for n, _ in fleet.firing(
                f'alertname="{monitor_alert}",instance=~"{instances}"'))
        return time.time() - started >= seconds
    wait_until(watch, seconds + 5, 1.0)
    healed = time.time()
    for appliance in boxes:
        cut(appliance, False)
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


def udp_datagrams():
    """The UDP datagrams sent and received in the harness's namespace so far: the
    Alertmanagers' gossip, since nothing else there speaks UDP."""
    with open("/proc/net/snmp") as f:
        rows = [line.split() for line in f if line.startswith("Udp:")]
    fields = dict(zip(rows[0][1:], rows[1][1:]))
    return int(fields["OutDatagrams"]) + int(fields["InDatagrams"])


def cluster_cost(fleet, which):
    cost = fleet.member_cost(which)
    cost["datagrams"] = udp_datagrams()
    return cost


def cost_between(before, after, seconds=None):
    """What was spent between two looks, per second when `seconds` is given."""
    out = {}
    for key, value in after.items():
        if value is not None and before.get(key) is not None:
            spent = value - before[key]
            out[key] = round(spent / seconds if seconds else spent, 3)
    return out


def doubled_copies(copies, names, path):
    """The copies of the boxes notified more than once by `path`."""
    return [copies[(path, n)] for n in names if len(copies.get((path, n), ())) > 1]


def fault_burst(fleet):
    names = [a.name for a in fleet.appliances]
    paths = notification_paths(fleet)
    killed_url = f":{ALERTMANAGER_PORTS[0][0]}"
    # The cluster's cost at rest, both members up: what its timing costs when nothing
    # happens, beside what the burst costs the survivor.
    quiet_before = [cluster_cost(fleet, w) for w in (0, 1)]
    time.sleep(QUIET_SECONDS)
    quiet = [cost_between(b, cluster_cost(fleet, w), QUIET_SECONDS)
             for w, b in zip((0, 1), quiet_before)]
    burst_before = cluster_cost(fleet, 1)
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
    out = {"alerts": len(names), "killed_after_seconds": killed - started,
           "cluster_at_rest_per_second": {"member0": quiet[0], "member1": quiet[1]},
           "survivor_during_burst": cost_between(burst_before, cluster_cost(fleet, 1))}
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
        # Which member sent what the killed one sent first, and how long before its death
        # it had: the window in which the survivor cannot have heard of a notification.
        copies = fleet.receiver.copies(fleet, SWITCHED_TMP, "firing", started)
        sent = sorted(t for c in copies.values() for t, url, _ in c
                      if url and url.endswith(killed_url) and t <= killed + 1)
        doubles = doubled_copies(copies, names, path)
        out[f"{path}_killed_member_sent"] = len(sent)
        out[f"{path}_killed_member_sent_last_second"] = sum(1 for t in sent if t > killed - 1)
        out[f"{path}_firing_twice_first_by_killed"] = sum(
            1 for c in doubles if c[0][1] and c[0][1].endswith(killed_url))
        out[f"{path}_firing_twice_ms_before_kill"] = quantiles(
            [1000 * (killed - c[0][0]) for c in doubles])
        out[f"{path}_firing_twice_seconds_apart"] = quantiles(
            [c[1][0] - c[0][0] for c in doubles])
        resolved_doubles = doubled_copies(
            fleet.receiver.copies(fleet, SWITCHED_TMP, "resolved", cleared), names, path)
        out[f"{path}_resolved_twice_second_by_restarted"] = sum(
            1 for c in resolved_doubles if c[1][1] and c[1][1].endswith(killed_url))
        out[f"{path}_resolved_twice_seconds_apart"] = quantiles(
            [c[1][0] - c[0][0] for c in resolved_doubles])
    out["met"] = met
    return out


def fault_prometheus_restart(fleet):
    started = time.time()
    ready = restart_prometheus(fleet)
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
    paths = notification_paths(fleet)
    wait_until(lambda: notified(fleet, ALWAYS, "firing", 0, names, paths),
               12 * fleet.interval + 60, 1.0)
    monitor_alert, service_alert = watcher_alerts(fleet.exported_rules)
    result = {"appliances": fleet.n, "interval": fleet.interval, "direct_path": fleet.direct,
              "faults": {}}
    every = fleet.appliances
    # (name, the boxes under it, the watcher's alerts that they should fire or end (a box
    # that nobody can scrape has no heartbeat), the rules it switches itself, the fault)
    steps = [
        ("daemons stopped and started", sample(fleet, 1), {service_alert}, (),
         lambda boxes: fault_daemons(fleet, boxes, service_alert)),
        ("monitors frozen", sample(fleet, 2), {monitor_alert, HEARTBEAT}, (),
         lambda boxes: fault_frozen(fleet, boxes, monitor_alert)),
        ("appliances cut off", sample(fleet, 3), {monitor_alert, HEARTBEAT}, (),
         lambda boxes: fault_cut(fleet, boxes, monitor_alert)),
        ("links delayed", sample(fleet, 4), set(), (), lambda boxes: fault_delay(fleet, boxes)),
        ("Alertmanager killed in a burst", every, set(), (SWITCHED_TMP,),
         lambda boxes: fault_burst(fleet)),
        ("Prometheus restarted", every, set(), (), lambda boxes: fault_prometheus_restart(fleet)),
    ]
    only = fleet.args.only
    for name, boxes, expected, switched, step in steps:
        if only and not any(o in name for o in only):
            continue
        settle(fleet)
        log("fault:", name)
        before, since = marked(boxes), time.time()
        try:
            outcome = step(boxes)
        except Exception as error:  # noqa: BLE001 - the next fault still runs
            outcome = {"error": repr(error), "met": False,
                       "where": traceback.format_exc()[-1500:]}
        # What a fault sets off reaches the receiver up to a group interval later, and a
        # second member's copy a peer timeout after the first.
        time.sleep(max(GROUP_INTERVAL, PEER_TIMEOUT) + 2 * fleet.interval)
        check = check_notifications(fleet, since, boxes, before, marked(boxes), expected,
                                    switched)
        outcome["notifications"] = check
        outcome["met"] = bool(outcome.get("met")) and check["clean"]
        result["faults"][name] = outcome
        log(name, json.dumps(outcome))
    return result


def alert_series(fleet, since):
    """Every firing alert of Prometheus since `since`, with the times of its samples: by
    (alertname, appliance, rule)."""
    out = {}
    promql = f'ALERTS{{alertstate="firing"}}[{int(time.time() - since) + 1}s]'
    for series in fleet.query(promql):
        labels = series["metric"]
        key = (labels.get("alertname"), box_of(fleet, labels), labels.get("rule"))
        out.setdefault(key, []).extend(float(t) for t, _ in series["values"])
    return {key: sorted(times) for key, times in out.items()}


def gaps(times, start, end, step, down):
    """The spans longer than two evaluations within [start, end] where `times` has no
    sample, leaving out the spans `down` when Prometheus was not running."""
    points = [start] + [t for t in times if start <= t <= end] + [end]
    out = []
    for a, b in zip(points, points[1:]):
        # After a restart the alerts come back at the evaluation after the first scrape.
        if b - a > 2 * step and not any(d0 <= a + step and b <= d1 + 3 * step + 2
                                        for d0, d1 in down):
            out.append((round(a - start, 1), round(b - start, 1)))
    return out


def smoke(fleet):
    """4 appliances, scraped, the always-reached rule notified by both paths; then one
    fault of each kind that runs in seconds, all at once: appl1 cut off, appl2's monitor
    frozen, appl3's daemon stopped, the first Alertmanager killed as appl4's tmp rule is
    reached; then Prometheus reloaded and restarted. Neither Prometheus nor the receiver
    may show a resolve of a rule that a box marks, a firing that no box marked or that the
    fault did not call for, nor a second notification of one transition."""
    problems = []
    if not wait_until(lambda: fleet.targets_up() == fleet.n, 30, 0.5):
        problems.append(f"{fleet.targets_up()} of {fleet.n} appliances scraped")
    scraped = fleet.query(f'zantoperfevent_rule_reached{{rule="{ALWAYS}"}} == 1')
    if len(scraped) != fleet.n:
        problems.append(f"{len(scraped)} of {fleet.n} appliances show {ALWAYS} reached")
    paths = notification_paths(fleet)
    names = [a.name for a in fleet.appliances]
    if not wait_until(lambda: notified(fleet, ALWAYS, "firing", 0, names, paths), 40, 0.5):
        first, _ = first_notifications(fleet, ALWAYS, "firing", 0)
        problems.append(f"no notification of {ALWAYS} from every box by the paths {paths}; "
                        f"got {sorted(first)}; alerts: {fleet.query('ALERTS')}")
    if problems or fleet.args.no_faults:
        for problem in problems:
            log("FAIL", problem)
        if not problems:
            log(f"smoke: {fleet.n} of {fleet.n} scraped, {ALWAYS} notified by "
                f"{' and '.join(paths)} path")
        return {"appliances": fleet.n, "problems": problems}
    # The first member is killed below: the notifications so far must be in both logs.
    if not wait_until(fleet.cluster_agrees, 30, 0.2):
        problems.append("the Alertmanagers' notification logs did not agree within 30 s")
    monitor_alert, service_alert = watcher_alerts(fleet.exported_rules)
    cut_box, frozen, stopped, switched = fleet.appliances[:4]
    before = marked(fleet.appliances)
    step = fleet.interval
    started = time.time()
    cut(cut_box, True)
    Process("monitor", frozen.pids["monitor"]).signal(signal.SIGSTOP)
    Process("daemon", stopped.pids["daemon"]).signal(signal.SIGTERM)
    fleet.alertmanagers[0].signal(signal.SIGKILL)
    switched.fill_tmp(True)
    # Long enough for the failed scrapes to make the boxes' series stale, and for a frozen
    # monitor's last round to be older than the watcher's bound on it.
    time.sleep(5 * step)
    cut(cut_box, False)
    Process("monitor", frozen.pids["monitor"]).signal(signal.SIGCONT)
    restart_daemon(fleet, stopped)
    # The service's alert ends after the box's first round with an answer from the new
    # daemon, which a slow build (the sanitizers') may take a few rounds to give.
    wait_until(lambda: b"\nzantoperfevent_resource_monitor_up 1" in
               (http_get(stopped.url("/metrics"), timeout=2)[1] or b""), 10 * step, 0.2)
    service_back = time.time()
    fleet.servers.remove(fleet.alertmanagers[0])
    fleet.start_alertmanager(0)
    # The survivor sends the tmp rule's firing itself, a peer timeout after its flush.
    if not wait_until(lambda: notified(fleet, SWITCHED_TMP, "firing", started,
                                       [switched.name], paths), PEER_TIMEOUT + 10 * step, 0.5):
        problems.append(f"{switched.name}'s {SWITCHED_TMP} not notified by every path with "
                        "an Alertmanager killed")
    healed = time.time()
    # From the reload on, Prometheus evaluates late or not at all until it is back.
    down_from = time.time()
    fleet.prometheus[0].signal(signal.SIGHUP)
    time.sleep(2 * step)
    if not restart_prometheus(fleet):
        problems.append("Prometheus not ready after its restart")
    down = [(down_from, time.time())]
    # What the faults set off: the watcher's alerts fire on their first evaluation after
    # the restart, and a second member's copy comes a peer timeout after the first.
    time.sleep(max(4 * step, PEER_TIMEOUT + 2 * step - (time.time() - healed)))
    after = marked(fleet.appliances)
    # A box that nobody can scrape has no heartbeat: its end is the dead man's switch.
    expected = {(monitor_alert, cut_box.name), (monitor_alert, frozen.name),
                (service_alert, stopped.name), (HEARTBEAT, cut_box.name),
                (HEARTBEAT, frozen.name)}
    check = check_notifications(fleet, started, fleet.appliances, before, after, expected,
                                (SWITCHED_TMP,))
    for path, counts in check["paths"].items():
        for what, count in counts.items():
            if count:
                problems.append(f"{path} path: {count} {what.replace('_', ' ')}")
    _, counts = first_notifications(fleet, SWITCHED_TMP, "firing", started)
    problems += [f"{path} path: {switched.name}'s {SWITCHED_TMP} notified "
                 f"{counts[(path, switched.name)]} times"
                 for path in paths if counts.get((path, switched.name), 0) > 1]
    # Prometheus itself, which a group interval would hide from the receiver: the rules
    # that every box marks fire throughout, and no alert fires that the faults did not
    # call for, before healing or after it.
    end = time.time()
    for (alertname, box, rule), times in alert_series(fleet, started).items():
        if rule == ALWAYS or (alertname == HEARTBEAT and (alertname, box) not in expected):
            for a, b in gaps(times, started, end, step, down):
                problems.append(f"Prometheus resolved {box}'s {rule or alertname} from +{a} s "
                                f"to +{b} s")
        elif rule == SWITCHED_TMP and box == switched.name or alertname == HEARTBEAT:
            continue
        elif (alertname, box) in expected and max(times) <= \
                max(healed, service_back if (alertname, box) == (service_alert, stopped.name)
                    else 0) + 4 * step + 2 + \
                exported_alerts(fleet.exported_rules).get(alertname, {}).get("for", 0):
            # It resolves at the evaluation after the first good scrape after healing.
            continue
        else:
            problems.append(f"Prometheus fired {alertname} {rule or ''} for {box} from "
                            f"+{min(times) - started:.1f} s to +{max(times) - started:.1f} s")
    problems += check["which"] if not check["clean"] else []
    for problem in problems:
        log("FAIL", problem)
    if not problems:
        log(f"smoke: {fleet.n} of {fleet.n} scraped, {ALWAYS} notified by "
            f"{' and '.join(paths)} path; cut off, frozen, daemon stopped, Alertmanager "
            "killed, Prometheus reloaded and restarted: no false or double notification")
    return {"appliances": fleet.n, "problems": problems, "notifications": check}
