"""The scenarios that measure a fleet: `bench` (a quiet minute and a switched rule's
latencies) and `shards` (the recommended layout, scaled down)."""

import gzip
import threading
import time

from services import FEDERATION_PORT, PEER_TIMEOUT
from support import http_get, http_json, quantiles, wait_until
from topology import (ALWAYS, RULES, SWITCHED_LUN, SWITCHED_TMP, Appliance, proc_cpu_seconds,
                      proc_pss_bytes, proc_rss_bytes)

# The watcher's alert that fires for every box while it runs (the dead man's switch).
HEARTBEAT = "ZantoPerfEventHeartbeat"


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


def arrivals(fleet, rule, status, since):
    """The times of the notifications of `status` for `rule` after `since`, by (path,
    appliance), in order."""
    out = {}
    for arrived, path, got, labels in fleet.receiver.alerts(since):
        if labels.get("rule") != rule or got != status:
            continue
        out.setdefault((path, fleet.box_name(labels)), []).append(arrived)
    return out


def first_notifications(fleet, rule, status, since):
    """The first notification of `status` for `rule` per (path, appliance) after `since`,
    and how many each got."""
    times = arrivals(fleet, rule, status, since)
    return ({key: t[0] for key, t in times.items()},
            {key: len(t) for key, t in times.items()})


def second_gaps(times, path, names):
    """The seconds between the first and the second notification, for the boxes notified
    more than once by `path`."""
    return quantiles([times[(path, n)][1] - times[(path, n)][0] for n in names
                      if len(times.get((path, n), ())) > 1])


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
    # A second member that found no entry of the first sends its copy a peer timeout after.
    time.sleep(PEER_TIMEOUT + 2 * fleet.interval)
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
        times = arrivals(fleet, rule, "firing", started)
        out[f"mark_to_{path}"] = quantiles([times[(path, n)][0] - marks[n] for n in names
                                            if (path, n) in times and n in marks])
        out[f"{path}_firing_notifications"] = sum(len(times.get((path, n), ())) for n in names)
        out[f"{path}_firing_second_after"] = second_gaps(times, path, names)
        times = arrivals(fleet, rule, "resolved", cleared)
        out[f"clear_to_{path}_resolved"] = quantiles(
            [times[(path, n)][0] - clears[n] for n in names if (path, n) in times and n in clears])
        # The Alertmanagers hold a resolved alert until the group's next flush, a group
        # interval after the last one: the share of that wait, from the moment they had
        # the clearing (the monitor posts it at once; Prometheus, without the monitor's
        # own path, at the evaluation that resolves it).
        had = clears if path == "direct" or fleet.direct else ended
        out[f"clear_to_{path}_resolved_group_wait"] = quantiles(
            [times[(path, n)][0] - had[n] for n in names if (path, n) in times and n in had])
        out[f"{path}_resolved_notifications"] = sum(len(times.get((path, n), ())) for n in names)
        out[f"{path}_resolved_second_after"] = second_gaps(times, path, names)
    return out


def false_notifications(fleet, since, switched):
    """What the receiver got since `since` that no box's transition asked for, by path: a
    notification about a rule other than the switched one (the always-reached rule's and
    the heartbeat's first firing excepted, for a box that had not been notified of it
    yet), or about the watcher."""
    notified_before = {(path, labels.get("instance") or labels.get("appliance"),
                        labels.get("rule"))
                       for arrived, path, status, labels in fleet.receiver.alerts()
                       if arrived < since and status == "firing"
                       and (labels.get("rule") == ALWAYS
                            or labels.get("alertname") == HEARTBEAT)}
    out = {}
    for _, path, status, labels in fleet.receiver.alerts(since):
        rule = labels.get("rule")
        box = labels.get("instance") or labels.get("appliance")
        if rule == switched:
            continue
        first = rule == ALWAYS or labels.get("alertname") == HEARTBEAT
        if first and status == "firing" and (path, box, rule) not in notified_before:
            notified_before.add((path, box, rule))
            continue
        out.setdefault(path, []).append(f"{status} {labels.get('alertname')} {box}")
    return {path: {"count": len(seen), "which": sorted(set(seen))[:20]}
            for path, seen in out.items()}


def measure(fleet):
    args = fleet.args
    if not wait_until(lambda: fleet.targets_up() == fleet.n, 60 + 0.2 * fleet.n, 1.0):
        raise RuntimeError(f"only {fleet.targets_up()} of {fleet.n} targets up")
    time.sleep(3 * fleet.interval)
    result = {"appliances": fleet.n, "interval": fleet.interval, "rules": len(RULES),
              "export": fleet.export_args,
              "direct_path": fleet.direct, "boot_seconds": fleet.figures["boot_seconds"],
              "box": fleet.figures["box"], "waves": fleet.figures["waves"]}
    result["resources"] = resources(fleet, args.window)
    result["up"] = fleet.targets_up()
    result["scrape_bytes"] = scrape_bytes(fleet)
    result["scrape_duration"] = scrape_durations(fleet, args.window)
    result["prometheus"] = prometheus_figures(fleet, args.window)
    result["firing_at_rest"] = {
        s["metric"]["alertname"]: int(float(s["value"][1]))
        for s in fleet.query('count by (alertname) (ALERTS{alertstate="firing"})', 0)}
    since = time.time()
    result["latency"] = latency_phase(fleet, SWITCHED_TMP, Appliance.fill_tmp, fleet.appliances)
    result["false_notifications"] = false_notifications(fleet, since, SWITCHED_TMP)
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
    central.update(federation_switch_off(fleet))
    central["rss"] = proc_rss_bytes(fleet.federation.pid)
    result["federation"] = central
    return result


def federation_switch_off(fleet):
    """Turns the LUN's latency rule on in a tenth of the boxes and, once the central
    Prometheus shows their alerts, off: how long after the shards' alerts last changed the
    central one agreed with them, which a federation scrape (one interval) bounds."""
    boxes = [a for a in fleet.appliances if a.index % 10 == 5] or fleet.appliances[:1]
    promql = 'count by (alertname, rule, instance) (ALERTS{alertstate="firing"})'

    def views():
        central = {tuple(sorted(s["metric"].items()))
                   for s in fleet.query(promql, port=FEDERATION_PORT)}
        return central, {tuple(sorted(s["metric"].items())) for s in fleet.query(promql)}

    def lun_alerts(view):
        return sum(1 for labels in view if ("rule", SWITCHED_LUN) in labels)
    for appliance in boxes:
        appliance.slow_lun(True)
    on = wait_until(lambda: lun_alerts(views()[0]) == len(boxes), 14 * fleet.interval + 30)
    for appliance in boxes:
        appliance.slow_lun(False)
    # Watched until the shards have shown none of them for three intervals.
    changed, agreed, last, disagreed = time.time(), None, None, 0
    end = time.time() + 14 * fleet.interval + 30
    while time.time() < end:
        central, shards = views()
        now = time.time()
        if shards != last:
            changed, agreed, last = now, None, shards
        if central == shards:
            agreed = agreed or now
        elif agreed is not None:
            # Agreed, then parted again with no change at the shards: a lingering series.
            disagreed += 1
            agreed = None
        if lun_alerts(shards) == 0 and now - changed >= 3 * fleet.interval:
            break
        time.sleep(0.5)
    lag = None if agreed is None else agreed - changed
    return {"switched": len(boxes), "central_fired": bool(on),
            "alerts_seen": len(central), "alerts_in_shards": len(shards),
            "alerts_alike": central == shards, "seconds_to_agree": lag,
            "parted_after_agreeing": disagreed,
            "agreed_within_one_interval": lag is not None and lag <= fleet.interval + 1
                                          and not disagreed}
