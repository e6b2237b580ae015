"""The tables of docs/fleet.md, from the runs' results."""

import statistics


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
    row("boot of the fleet, s (waves; the load at the last wave)",
        lambda r: f"{r['boot_seconds']:.0f} ({len(r['waves'])}; {r['waves'][-1]['load']:.1f})")
    row("a box of the first wave: tasks / MB / descriptors",
        lambda r: f"{r['box']['tasks']:.1f} / {r['box']['memory'] / mib:.1f} / "
                  f"{r['box']['descriptors']:.0f}")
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
    # The receiver's paths in these runs: with the paths merged into one alert, only the
    # one route ("fleet") is there.
    paths = [p for p in ("fleet", "direct") if any(f"mark_to_{p}" in r[lat] for r in results)]

    def named(path):
        merged = [path == "fleet" and r["direct_path"] and f"mark_to_direct" not in r[lat]
                  for r in results]
        if all(merged):
            return "both paths, one alert"
        if any(merged):
            return "fleet path (both paths as one alert where the direct path has –)"
        return f"{path} path"
    for path in paths:
        row(f"mark → notification, {named(path)}, s",
            lambda r, path=path: seconds(r[lat][f"mark_to_{path}"]))
    row("clearing → Prometheus resolved, s", lambda r: seconds(r[lat]["clear_to_resolved"]))
    for path in paths:
        row(f"clearing → resolved notification, {named(path)}, s",
            lambda r, path=path: seconds(r[lat][f"clear_to_{path}_resolved"]))
        row(f"of which the wait for the group's next flush, {named(path)}, s",
            lambda r, path=path: seconds(r[lat][f"clear_to_{path}_resolved_group_wait"]))
    for path in paths:
        row(f"notifications per transition, {named(path)} (firing / resolved)",
            lambda r, path=path: f"{r[lat][f'{path}_firing_notifications'] / r[lat]['switched']:.2f}"
                                 f" / {r[lat][f'{path}_resolved_notifications'] / r[lat]['switched']:.2f}")
        row(f"second notifications, {named(path)}, s after the first (firing; resolved)",
            lambda r, path=path: "; ".join(
                "none" if not r[lat][f"{path}_{what}_second_after"] else
                f"{r[lat][f'{path}_{what}_second_after']['count']} at "
                f"{seconds(r[lat][f'{path}_{what}_second_after'])}"
                for what in ("firing", "resolved")))
        row(f"false notifications, {named(path)}",
            lambda r, path=path: str(r["false_notifications"].get(path, {}).get("count", 0)))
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
    row("after a switch-off of a tenth's LUN rule: the central one agrees with the shards, s",
        lambda s: "", "–" if fed.get("seconds_to_agree") is None else
        f"{fed['seconds_to_agree']:.1f}" + ("" if fed.get("agreed_within_one_interval")
                                           else " (not within one interval)"))
    row("firing alerts (by alert, rule and appliance)", lambda s: "",
        f"{fed['alerts_seen']}, the shards' {fed.get('alerts_in_shards', '?')}"
        + (", the same" if fed.get("alerts_alike") else ""))
    return "\n".join(rows) + "\n"


def faults_table(result):
    """One row per fault: its own outcome, then what the receiver got that it must not, on
    each of its paths (with both paths merged into one alert, the one route)."""
    rows = ["| fault | outcome | false resolves | false firings | doubles | met |",
            "|---|---|---|---|---|---|"]
    for name, fault in result["faults"].items():
        # Figures by member (the cluster's cost) stay in result.json: in the cell they would
        # bury the outcome.
        shown = {k: v for k, v in fault.items()
                 if k not in ("met", "where", "which", "notifications")
                 and not (isinstance(v, dict) and "p50" not in v)}
        text = "; ".join(f"{k} {fmt(v)}" for k, v in shown.items())
        paths = (fault.get("notifications") or {}).get("paths", {})

        def count(what, paths=paths):
            return " / ".join(str(counts[what]) for counts in paths.values()) or "–"
        rows.append(f"| {name} | {text} | {count('false_resolves')} | "
                    f"{count('false_firings')} | {count('doubles')} | "
                    f"{'yes' if fault.get('met') else 'no'} |")
    return "\n".join(rows) + "\n"


def projection(results, target):
    """The runs' figures at `target` appliances: a straight line through the measured
    sizes (least squares; through the origin for a single run), so that what grows faster
    than the fleet between the sizes shows in the slope. What one Prometheus (or the sum of
    its shards) would carry."""
    results = sorted(results, key=lambda r: r["appliances"])
    sizes = [r["appliances"] for r in results]
    mib = 1024 * 1024
    head = " | ".join(f"measured, {n:,}" for n in sizes)
    rows = [f"| | {head} | growth per appliance | {target:,} appliances |",
            "|---|" + "---|" * (len(sizes) + 2)]

    def line(values):
        if len(values) == 1:
            return values[0] / sizes[0], 0.0
        mean_n, mean_v = statistics.fmean(sizes), statistics.fmean(values)
        slope = (sum((n - mean_n) * (v - mean_v) for n, v in zip(sizes, values)) /
                 sum((n - mean_n) ** 2 for n in sizes))
        return slope, mean_v - slope * mean_n

    def row(label, figure):
        try:
            values = [figure(r) for r in results]
        except (KeyError, TypeError, ZeroDivisionError):
            return
        slope, start = line(values)
        cells = " | ".join(f"{v:,.0f}" for v in values)
        rows.append(f"| {label} | {cells} | {slope:,.2f} | {start + slope * target:,.0f} |")
    row("head series", lambda r: r["prometheus"]["head_series"])
    row("samples appended per second", lambda r: r["prometheus"]["samples_per_second"])
    row("Prometheus RSS, MB", lambda r: r["prometheus"]["rss"] / mib)
    row("Prometheus CPU, % of one processor",
        lambda r: r["resources"]["prometheus 0"]["cpu"] * 100)
    row("scrape traffic, kB/s plain",
        lambda r: r["scrape_bytes"]["plain"] * r["appliances"] / r["interval"] / 1000)
    row("scrape traffic, kB/s gzipped",
        lambda r: r["scrape_bytes"]["gzip"] * r["appliances"] / r["interval"] / 1000)
    for name in sorted({g for r in results for g in r["prometheus"]["rule_groups"]}):
        row(f"evaluation of {name}, ms (mean)",
            lambda r, name=name: r["prometheus"]["rule_groups"][name]["mean"] * 1000)
    return "\n".join(rows) + "\n"


def fmt(value):
    if isinstance(value, dict) and "p50" in value:
        return f"{value['p50']:.2f}/{value['p99']:.2f}/{value['max']:.2f}"
    if isinstance(value, float):
        return f"{value:.1f}"
    return str(value)
