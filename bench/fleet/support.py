"""What every part of the fleet harness uses: its log, bounded waits, quantiles and small
HTTP requests, each with a timeout."""

import json
import os
import statistics
import subprocess
import sys
import time
import urllib.error
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.path.dirname(os.path.dirname(HERE))
LAYOUT = os.path.join(HERE, "layout")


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
    """p50, p99 and max of `values`, None for none. The quantiles take the samples as the
    whole population (`inclusive`), so that p99 of a few boxes stays within them."""
    values = list(values)
    if not values:
        return None
    if len(values) == 1:
        return {"p50": values[0], "p99": values[0], "max": values[0], "count": 1}
    cuts = statistics.quantiles(values, n=100, method="inclusive")
    return {"p50": cuts[49], "p99": cuts[98], "max": max(values), "count": len(values)}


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


def q(text):
    """`text` quoted for the shell."""
    return "'" + str(text).replace("'", "'\\''") + "'"
