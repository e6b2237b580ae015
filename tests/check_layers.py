#!/usr/bin/env python3
"""Fails when an #include climbs a layer the wrong way.

    tests/check_layers.py SOURCE_DIR

Each C or C++ file belongs to the layer of its folder, and each include names a file of
some layer: <zantoperfevent/...>, <zantoplatform/...>, <zantoutil/...> and <zantoclient/...>
by their prefix,
a quoted include by the file it finds (beside the including file first, then under the
folders that the build puts on the include path). Any other angle include is the system's.
Tests, fuzz targets and benchmarks may include anything.

Of the platform interfaces, the tools and the monitor see only the installed
<zantoplatform/ztlib_public.h>, as any caller of the library does; the diagnosis of a
missing value alone asks the platform itself (its interfaces and the platform client).
"""
import os
import re
import sys

# The folder of each layer, most specific first.
LAYERS = [
    ("include/zantoperfevent/", "public API"),
    ("platform/", "platform interfaces"),
    ("util/", "utilities"),
    ("platform_client/", "platform client"),
    ("src/", "library"),
    ("standins/", "stand-ins"),
    ("toolkit/", "toolkit"),
    ("monitor/", "monitor"),
    ("tools/cli/", "command-line tool"),
    ("tools/", "tools"),
    ("tests/", "tests"),
    ("bench/", "tests"),
]

# What each layer may include, besides the system's headers.
ALLOWED = {
    "public API": {"public API"},
    "platform interfaces": {"platform interfaces"},
    "utilities": {"utilities", "platform interfaces"},
    "platform client": {"platform client", "platform interfaces", "utilities"},
    "library": {"library", "public API", "platform interfaces", "utilities", "platform client"},
    "stand-ins": {"stand-ins", "platform interfaces", "utilities"},
    "toolkit": {"toolkit", "public API", "installed platform", "utilities"},
    "monitor": {"monitor", "toolkit", "public API", "installed platform", "utilities"},
    "command-line tool": {"command-line tool", "monitor", "toolkit", "public API",
                          "installed platform", "utilities"},
    "tools": {"tools", "public API", "installed platform", "utilities"},
}

# The platform header that is installed for the library's callers: a tool reads the core
# library's error code of a failed call through it, as the system's own callers do.
INSTALLED_PLATFORM = "zantoplatform/ztlib_public.h"

# The files of the tools that may use the platform interfaces themselves: the diagnosis of
# a missing value, which asks the platform what the library's getters found.
PLATFORM_USERS = {"toolkit/no_value.cpp"}

ANGLE_PREFIXES = {
    "zantoperfevent/": "public API",
    "zantoplatform/": "platform interfaces",
    "zantoutil/": "utilities",
    "zantoclient/": "platform client",
}

# Where a quoted include is looked for after the including file's own folder: the include
# paths of the targets.
QUOTE_ROOTS = ["src", "standins", "tests", "util/include", "platform/include", "include",
               "platform_client/include", "toolkit", "monitor", "tools/cli"]

INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


def layer_of(path):
    for prefix, layer in LAYERS:
        if path.startswith(prefix):
            return layer
    return None


def sources(top):
    found = []
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if not d.startswith((".", "build"))]
        for name in files:
            if name.endswith((".c", ".cpp", ".h")):
                found.append(os.path.relpath(os.path.join(root, name), top))
    return found


def target_layer(top, path, kind, name):
    """The layer of the included file, "system" for the system's, None when not found."""
    if kind == "<":
        if name == INSTALLED_PLATFORM:
            return "installed platform"
        for prefix, layer in ANGLE_PREFIXES.items():
            if name.startswith(prefix):
                return layer
        return "system"
    candidates = [os.path.join(os.path.dirname(path), name)]
    candidates += [os.path.join(root, name) for root in QUOTE_ROOTS]
    for candidate in candidates:
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(top, candidate)):
            return layer_of(candidate) or "elsewhere"
    return None


def main():
    if len(sys.argv) != 2:
        print("usage: check_layers.py SOURCE_DIR", file=sys.stderr)
        return 2
    top = sys.argv[1]
    faults = []
    for path in sorted(sources(top)):
        layer = layer_of(path)
        if layer is None or layer == "tests":
            continue
        with open(os.path.join(top, path), encoding="utf-8", errors="replace") as f:
            for number, line in enumerate(f, 1):
                match = INCLUDE.match(line)
                if not match:
                    continue
                kind, name = match.groups()
                target = target_layer(top, path, kind, name)
                if target == "system":
                    continue
                if target is None:
                    faults.append(f"{path}:{number}: {name} is no file of the project")
                elif target in ("platform interfaces", "platform client") and path in PLATFORM_USERS:
                    continue
                elif target not in ALLOWED[layer] and not (
                    target == "installed platform" and "platform interfaces" in ALLOWED[layer]
                ):
                    faults.append(f"{path}:{number}: the {layer} include {name} of the {target}")
    for fault in faults:
        print(fault)
    if faults:
        print(f"check_layers: {len(faults)} include(s) cross a layer the wrong way")
        return 1
    print("check_layers: every include stays within its layer or goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
