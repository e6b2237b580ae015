#!/usr/bin/python3
"""What the fleet's alerting rules cost Prometheus: the rule groups' evaluation time
(Prometheus's own prometheus_rule_group_last_duration_seconds) and its memory, at N
appliances, for the exported file against its peer in the same run, the file of the form
that named each rule and baked its threshold in (one alert per rule, `rule="..."`).

Each appliance is the real exposition of the fleet's 20 rules, as `zantoperfevent
metrics` renders it beside a running resource-monitoring service, served under its own
appliance name on a loopback port of its own; the peer's appliances serve the same text
without the two families that the exported file reads and the earlier one did not
(zantoperfevent_rule_value, zantoperfevent_rule_info). Run as root, in the private root:

    tests/private_root.sh python3 bench/alert_rules_bench.py --build build --appliances 250
"""

import argparse
import asyncio
import json
import os
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import urllib.request

# The fleet's 20 rules, as its harness makes them on every box.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "fleet"))
from fleet import RULES  # noqa: E402

NEW_FAMILIES = ("zantoperfevent_rule_value", "zantoperfevent_rule_info")
SCRAPE_SECONDS = 5
WARM_SECONDS = 60
MEASURE_SECONDS = 60


def run(args, **kwargs):
    return subprocess.run(args, check=True, capture_output=True, text=True, **kwargs).stdout


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def box_exposition(tool, daemon):
    """The exposition of the 20 rules, measured once with the service running."""
    os.makedirs("/usr/zanto/etc", exist_ok=True)
    for kind, obj, resource, level, threshold, retry, check in RULES:
        args = [tool, "rules", "add", "--type", kind, "--resource", resource, "--level",
                str(level), "--threshold", str(threshold), "--max-retry", str(retry),
                "--min-check", str(check)]
        if obj:
            args += ["--service", obj]
        subprocess.run(args, check=True, capture_output=True)
    os.makedirs("/run/zanto", exist_ok=True)
    server = subprocess.Popen([daemon], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(100):
            if os.path.exists("/run/zanto/resource_monitor.sock"):
                break
            time.sleep(0.05)
        return run([tool, "metrics"])
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait(10)


def without_new_families(text):
    return "".join(line + "\n" for line in text.splitlines()
                   if not any(re.match(rf"(# (HELP|TYPE) )?{f}[ {{]", line)
                              for f in NEW_FAMILIES))


def earlier_rules(text):
    """The peer: one alert per rule, its name and threshold written in, as the export made
    it before it read the boxes' series."""
    out = ["groups:", '  - name: "zantoperfevent"', "    rules:"]
    for labels in sorted(set(re.findall(r"^zantoperfevent_rule_threshold(\{[^}]*\})", text,
                                        re.M))):
        fields = dict(re.findall(r'(\w+)="([^"]*)"', labels))
        name = "ZantoPerfEvent" + "".join(
            w.capitalize() for w in re.split(r"[^a-zA-Z0-9]+", fields["kind"] + "-" +
                                              fields["resource"]) if w)
        expr = (f'(zantoperfevent_rule_reached{{rule="{fields["rule"]}"}} == 1) * '
                f'on(instance, job) group_left(appliance) zantoperfevent_appliance_info')
        who = "{{ $labels.appliance }} ({{ $labels.instance }})"
        out += [f"      - alert: {name}", f"        expr: {json.dumps(expr)}", "        labels:"]
        out += [f"          {k}: {json.dumps(fields[k])}"
                for k in ("rule", "kind", "object", "resource", "level")]
        out += ["          severity: \"info\"", "        annotations:",
                f"          summary: {json.dumps(who + ': ' + fields['kind'] + ' ' + fields['object'] + ': ' + fields['resource'] + ' at or above its threshold')}",
                f"          description: {json.dumps('Rule ' + fields['rule'] + ' on ' + who + ': the appliance marks it reached.')}"]
    out += ["  - name: zantoperfevent-watcher", "    rules:",
            "      - alert: ZantoPerfEventMonitorDown",
            '        expr: "up{job=\\"zantoperfevent\\"} == 0"',
            "      - alert: ZantoPerfEventResourceMonitorDown",
            '        expr: "(zantoperfevent_resource_monitor_up == 0) * on(instance, job) '
            'group_left(appliance) zantoperfevent_appliance_info"',
            "      - alert: ZantoPerfEventMonitorStalled",
            '        expr: "(time() - zantoperfevent_monitor_last_round_timestamp_seconds > 3 * '
            'zantoperfevent_monitor_interval_seconds) * on(instance, job) group_left(appliance) '
            'zantoperfevent_appliance_info"']
    return "\n".join(out) + "\n"


class Boxes:
    """N appliances' expositions, each on a loopback port of its own, on one event loop."""

    def __init__(self, text, count):
        self.bodies = [re.sub(r'appliance="[^"]*"', f'appliance="appl{i}"', text).encode()
                       for i in range(count)]
        self.ports = []
        self.loop = asyncio.new_event_loop()
        self.ready = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()
        self.ready.wait(30)

    def _serve(self):
        asyncio.set_event_loop(self.loop)

        def handler(body):
            async def answer(reader, writer):
                try:
                    await reader.readuntil(b"\r\n\r\n")
                    writer.write(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain; version=0.0.4"
                                 b"\r\nConnection: close\r\nContent-Length: " +
                                 str(len(body)).encode() + b"\r\n\r\n" + body)
                    await writer.drain()
                except (asyncio.IncompleteReadError, ConnectionError):
                    pass
                writer.close()
            return answer

        for body in self.bodies:
            server = self.loop.run_until_complete(
                asyncio.start_server(handler(body), "127.0.0.1", 0))
            self.ports.append(server.sockets[0].getsockname()[1])
        self.ready.set()
        self.loop.run_forever()

    def stop(self):
        self.loop.call_soon_threadsafe(self.loop.stop)
        self.thread.join(10)


def query(port, promql):
    url = f"http://127.0.0.1:{port}/api/v1/query?query={urllib.parse.quote(promql)}"
    with urllib.request.urlopen(url, timeout=10) as answer:
        return json.load(answer)["data"]["result"]


def measure(prometheus, rules, boxes, work, warm, measured):
    port = free_port()
    with open(f"{work}/rules.yml", "w") as f:
        f.write(rules)
    targets = ", ".join(f"'127.0.0.1:{p}'" for p in boxes.ports)
    with open(f"{work}/prometheus.yml", "w") as f:
        f.write(f"global:\n  scrape_interval: {SCRAPE_SECONDS}s\n"
                f"  evaluation_interval: {SCRAPE_SECONDS}s\n"
                f"rule_files:\n  - {work}/rules.yml\nscrape_configs:\n"
                f"  - job_name: zantoperfevent\n    static_configs:\n      - targets: [{targets}]\n"
                f"  - job_name: prometheus\n    static_configs:\n"
                f"      - targets: ['127.0.0.1:{port}']\n")
    server = subprocess.Popen(
        [prometheus, f"--config.file={work}/prometheus.yml", f"--storage.tsdb.path={work}/data",
         f"--web.listen-address=127.0.0.1:{port}"],
        stdout=subprocess.DEVNULL, stderr=open(f"{work}/prometheus.log", "w"))
    try:
        deadline = time.time() + 60
        while time.time() < deadline:
            try:
                if len(query(port, 'up{job="zantoperfevent"} == 1')) == len(boxes.ports):
                    break
            except OSError:
                pass
            time.sleep(1)
        time.sleep(warm + measured)
        window = f"[{measured}s]"
        groups = {}
        for fn in ("avg", "max"):
            for s in query(port, f"{fn}_over_time(prometheus_rule_group_last_duration_seconds"
                                 f"{window})"):
                group = s["metric"]["rule_group"].split(";")[-1]
                groups.setdefault(group, {})[fn] = float(s["value"][1]) * 1000
        one = lambda promql: float(query(port, promql)[0]["value"][1])
        return {
            "groups_ms": groups,
            "rss_mb": one(f'avg_over_time(process_resident_memory_bytes{{job="prometheus"}}'
                          f'{window})') / 1e6,
            "head_series": one("prometheus_tsdb_head_series"),
            "alerts_firing": len(query(port, 'ALERTS{alertstate="firing"}')),
            "up": len(query(port, 'up{job="zantoperfevent"} == 1')),
        }
    finally:
        server.send_signal(signal.SIGTERM)
        try:
            server.wait(20)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build", default="build")
    parser.add_argument("--appliances", type=int, default=250)
    parser.add_argument("--warm", type=int, default=WARM_SECONDS,
                        help="seconds before the measured window")
    parser.add_argument("--measure", type=int, default=MEASURE_SECONDS,
                        help="the measured window, in seconds")
    args = parser.parse_args()
    tool = os.path.abspath(f"{args.build}/tools/cli/zantoperfevent")
    daemon = os.path.abspath(f"{args.build}/standins/resource_monitor/zanto-resmond")
    text = box_exposition(tool, daemon)
    exported = run([tool, "rules", "export", "--format", "prometheus"])
    results = {}
    for name, rules, body in (("earlier: one alert per rule", earlier_rules(text),
                               without_new_families(text)),
                              ("exported: read from the series", exported, text)):
        boxes = Boxes(body, args.appliances)
        with tempfile.TemporaryDirectory() as work:
            results[name] = measure("/usr/bin/prometheus", rules, boxes, work, args.warm,
                                    args.measure)
        boxes.stop()
    print(f"| {args.appliances} appliances, scrape and evaluation every {SCRAPE_SECONDS} s | " +
          " | ".join(results) + " |")
    print("|---|" + "---|" * len(results))
    rows = [("appliances up", lambda r: f"{r['up']}"),
            ("scrape bytes per appliance", lambda r: None),
            ("head series", lambda r: f"{r['head_series']:.0f}"),
            ("alerts firing", lambda r: f"{r['alerts_firing']}"),
            ("Prometheus RSS, MB (mean over a minute)", lambda r: f"{r['rss_mb']:.0f}")]
    sizes = [len(without_new_families(text)), len(text)]
    for label, cell in rows:
        if label.startswith("scrape bytes"):
            print(f"| {label} | " + " | ".join(str(s) for s in sizes) + " |")
            continue
        print(f"| {label} | " + " | ".join(cell(r) for r in results.values()) + " |")
    for r in results.values():
        r["groups"] = "; ".join(f"{g} {v.get('avg', 0):.1f} / {v.get('max', 0):.1f}"
                                for g, v in sorted(r["groups_ms"].items()))
    print("| rule evaluation per group, ms (mean / max) | " +
          " | ".join(r["groups"] for r in results.values()) + " |")
    json.dump(results, sys.stderr, indent=1)
    print(file=sys.stderr)


if __name__ == "__main__":
    main()
