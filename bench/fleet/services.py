"""The servers beside the fleet, in the harness's namespace: Prometheus (one or two
shards, and the central one of the federation), the clustered pair of Alertmanagers, and
the webhook receiver that records every notification; and the questions the scenarios ask
Prometheus."""

import http.server
import json
import os
import string
import subprocess
import threading
import time
import urllib.parse

from support import LAYOUT, http_get, http_json, log, wait_until
from topology import (ALERTMANAGER, ALERTMANAGER_PORTS, FEDERATION_PORT, HUB, PROMETHEUS,
                      PROMETHEUS_PORTS, RECEIVER_PORT, Process, Topology)

# The cluster's own timing, as the recommended layout runs it. A member logs a
# notification once its receiver has answered, and its peer learns of it by gossip: the
# entries wait in a queue for the next gossip, a few to a packet. Every 10 ms, the queue
# of a burst of a thousand transitions drains as fast as it fills, and a member that dies
# leaves unknown to its peer only what it sent in its last 10 ms or so, and the calls still
# waiting for their answer (its peer sends those again, a peer timeout later); every 200 ms
# (the default), it left unknown what it had sent over its last 135 ms. A packet goes only
# when the queue holds something, so the shorter interval sends no more at rest; it wakes
# the member more often (at rest, 2.4 % of a processor against 1.6 %). A full exchange of
# the state every 5 s carries whatever gossip has not yet carried within a third of the
# peer timeout, however long the queue.
CLUSTER_ARGS = ["--cluster.gossip-interval=10ms", "--cluster.pushpull-interval=5s"]
# The group interval of the shipped configuration: a group's notifications leave at most
# this often, and a resolve waits for the next of them.
GROUP_INTERVAL = 30
# Alertmanager's --cluster.peer-timeout, left at its default: how long the second member
# waits for the first's entry before it sends.
PEER_TIMEOUT = 15


def cluster_args(extra):
    """CLUSTER_ARGS and `extra`, whose flags take the place of the same flags there."""
    given = {a.split("=", 1)[0] for a in extra}
    return [a for a in CLUSTER_ARGS if a.split("=", 1)[0] not in given] + list(extra)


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

    def alerts(self, since=0.0, starts=False):
        """Every alert of every notification since `since`: (time, path, status, labels),
        and its startsAt when `starts`."""
        with self._lock:
            records = list(self.records)
        out = []
        for arrived, path, document in records:
            if arrived < since:
                continue
            for alert in document.get("alerts", []):
                one = (arrived, path, alert.get("status"), alert.get("labels", {}))
                out.append(one + (alert.get("startsAt"),) if starts else one)
        return out

    def copies(self, fleet, rule, status, since):
        """Every copy of `rule`'s `status` notified since `since`, by (path, box): (time of
        arrival, the sending member's external URL, the alert's startsAt), in order."""
        with self._lock:
            records = list(self.records)
        out = {}
        for arrived, path, document in records:
            for alert in document.get("alerts", []) if arrived >= since else []:
                labels = alert.get("labels", {})
                if labels.get("rule") == rule and alert.get("status") == status:
                    out.setdefault((path, fleet.box_name(labels)), []).append(
                        (arrived, document.get("externalURL"), alert.get("startsAt")))
        return out

    def starts(self, fleet, rule, status, since):
        """The distinct alerts (by their startsAt) notified for `rule`, by (path, box):
        what a receiver that keys on the group and the alert's start would keep."""
        return {key: {start for _, _, start in copies}
                for key, copies in self.copies(fleet, rule, status, since).items()}

    def stop(self):
        self._server.shutdown()
        self._server.server_close()
        self._file.close()


class Fleet(Topology):
    """The boxes and the servers that watch them."""

    def __init__(self, args, mode):
        super().__init__(args, mode)
        self.servers = []
        self.prometheus = []
        self.alertmanagers = []
        self.federation = None
        self.receiver = None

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
            "GROUP_WAIT": "1s", "GROUP_INTERVAL": f"{GROUP_INTERVAL}s"})
        storage = os.path.join(self.args.work, f"alertmanager{which}")
        os.makedirs(storage, exist_ok=True)
        process = self.start_server(f"alertmanager {which}", [
            ALERTMANAGER, f"--config.file={config}", f"--storage.path={storage}",
            f"--web.listen-address={HUB}:{web}", f"--cluster.listen-address={HUB}:{cluster}",
            f"--cluster.advertise-address={HUB}:{cluster}", f"--cluster.peer={HUB}:{peer}",
            "--cluster.settle-timeout=5s", *cluster_args(self.args.alertmanager_arg)],
            f"alertmanager{which}.log")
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

    def member_metric(self, which, name):
        """The sum of a member's series of `name` (over their labels) from its /metrics, or
        None while it does not answer."""
        status, body, _ = http_get(f"http://{HUB}:{ALERTMANAGER_PORTS[which][0]}/metrics")
        if status != 200:
            return None
        total = 0.0
        for line in body.decode("utf-8", "replace").splitlines():
            if line.startswith(name) and line[len(name)] in " {":
                total += float(line.rsplit(" ", 1)[1])
        return total

    def member_cost(self, which):
        """What a member has spent so far: its CPU seconds, and the cluster's messages and
        their bytes that it sent and received."""
        return {key: self.member_metric(which, name) for key, name in (
            ("cpu_seconds", "process_cpu_seconds_total"),
            ("messages_sent", "alertmanager_cluster_messages_sent_total"),
            ("messages_received", "alertmanager_cluster_messages_received_total"),
            ("bytes_sent", "alertmanager_cluster_messages_sent_size_total"),
            ("bytes_received", "alertmanager_cluster_messages_received_size_total"))}

    def cluster_agrees(self):
        """Whether each member has taken in an entry of its notification log for every
        notification that the other one sent: a member killed before its entries are out
        leaves the survivor to send them again, a peer timeout later."""
        sent = [self.member_metric(w, "alertmanager_notifications_total") for w in (0, 1)]
        taken = [self.member_metric(w, "alertmanager_nflog_gossip_messages_propagated_total")
                 for w in (0, 1)]
        if None in sent or None in taken:
            return False
        return taken[0] >= sent[1] and taken[1] >= sent[0]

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
        box = self.start_boxes()
        self.figures = {"boot_seconds": time.monotonic() - started, "box": box,
                        "waves": self.boot["waves"]}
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
        self.stop_boxes(self.extra + self.servers)
        if self.receiver is not None:
            self.receiver.stop()

    def leftovers(self):
        """What the teardown left: processes still alive, control groups still there."""
        return self.box_leftovers() + [p.name for p in self.extra + self.servers if p.alive()]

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
            name = self.box_name(labels)
            if name in self.by_name:
                out.add((name, labels.get("rule", labels.get("alertname"))))
        return out

    def firing_samples(self, rule, seconds):
        """The times of each instance's firing samples of the rule's alert in the last
        `seconds`, by appliance name."""
        out = {}
        promql = f'ALERTS{{alertstate="firing",rule="{rule}"}}[{int(seconds)}s]'
        for series in self.query(promql):
            name = self.box_name(series["metric"])
            if name in self.by_name:
                out[name] = sorted(float(t) for t, _ in series["values"])
        return out


def fill_template(name, target, values):
    """A file of the layout with its ${...} parts filled in."""
    text = string.Template(open(os.path.join(LAYOUT, name)).read()).substitute(values)
    with open(target, "w") as f:
        f.write(text)
