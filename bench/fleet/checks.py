"""What the receiver must not get under any fault, on either path: a resolve while the box
still marks the rule, a firing that the box did not mark (the watcher's alerts included),
and a second notification of the same transition."""

from scenarios import HEARTBEAT, notification_paths
from topology import ALWAYS


def box_of(fleet, labels):
    """The box an alert is about."""
    return fleet.box_name(labels)


def check_notifications(fleet, since, boxes, before, after, expected=(), switched=()):
    """Every notification since `since`, by path, against what the boxes marked.

    `boxes` are under the fault; `before` and `after` are the rules that each of them
    marked before it and after it. A box outside the fault marks what it always marks, so
    that anything about its rules is false. `expected` names the watcher's alerts that the
    fault's boxes should fire, each by its name (any box of the fault) or as (name, box); `switched`, the rules whose transitions the fault makes
    itself (counted by the fault). A firing or resolve of a rule that a box marked before
    and after is false (its resolve, and the firing again after it); so is a firing of a
    rule that it marked neither before nor after, and any watcher's alert not expected.
    Doubles are notifications of the same alert, status and start more than once."""
    names = {a.name for a in boxes}
    paths = notification_paths(fleet)
    out = {p: {"false_resolves": 0, "false_firings": 0, "doubles": 0} for p in paths}
    which = []
    seen = {}
    beating = {(path, box_of(fleet, labels))
               for arrived, path, status, labels in fleet.receiver.alerts()
               if arrived < since and labels.get("alertname") == HEARTBEAT
               and status == "firing"}
    for arrived, path, status, labels, starts in fleet.receiver.alerts(since, starts=True):
        if path not in out:
            continue
        box, rule, alertname = box_of(fleet, labels), labels.get("rule"), labels.get("alertname")
        key = (path, alertname, box, rule, status, starts)
        seen[key] = seen.get(key, 0) + 1
        if seen[key] == 2:
            out[path]["doubles"] += 1
            which.append(f"{path} {status} {alertname} {box} {rule or ''} twice")
        if seen[key] > 1 or rule in switched:
            continue
        wanted = (alertname, box) in expected or (box in names and alertname in expected)
        if alertname == HEARTBEAT and not wanted:
            # It holds through every fault that leaves the box scraped and its monitor
            # running: a resolve, and a firing after the first, are false.
            if status == "resolved" or (path, box) in beating:
                kind = "false_resolves" if status == "resolved" else "false_firings"
                out[path][kind] += 1
                which.append(f"{path} {status} {alertname} {box}")
            continue
        if alertname == HEARTBEAT:
            continue
        if rule is None:
            if status == "firing" and not wanted:
                out[path]["false_firings"] += 1
                which.append(f"{path} firing {alertname} {box}")
            continue
        held = (rule in before.get(box, set()) & after.get(box, set()) if box in names
                else rule == ALWAYS)
        marked_ever = (rule in before.get(box, set()) | after.get(box, set()) if box in names
                       else rule == ALWAYS)
        if status == "resolved" and (held or box not in names):
            out[path]["false_resolves"] += 1
            which.append(f"{path} resolved {box} {rule}")
        elif status == "firing" and (held or not marked_ever or box not in names):
            out[path]["false_firings"] += 1
            which.append(f"{path} firing {box} {rule}")
    return {"paths": out, "which": sorted(which)[:20],
            "clean": all(v == 0 for p in out.values() for v in p.values())}
