"""The scenarios that measure a fleet: `bench` (a quiet minute and a switched rule's
latencies by both paths), `shards` (the recommended layout, scaled down) and `smoke`."""

import gzip
import threading
import time

from services import FEDERATION_PORT
from support import http_get, http_json, log, quantiles, wait_until
from topology import ALWAYS, RULES, SWITCHED_TMP, Appliance, proc_cpu_seconds, proc_pss_bytes, \
    proc_rss_bytes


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


def notified(fleet, rule, status, since, names, paths):
    first, _ = first_notifications(fleet, rule, status, since)
    return all((path, name) in first for path in paths for name in names)


def latency_phase(fleet, rule, switch, appliances):
    """Switches `rule` on for `appliances`, then off; the latencies from each box's own
    mark (and clearing) to Prometheus's alert and to the receiver, by both paths."""
    names = [a.name for a in appliances]
    paths = ["fleet"] + (["direct"] if fleet.direct else [])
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
    paths = ["fleet"] + (["direct"] if fleet.direct else [])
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
