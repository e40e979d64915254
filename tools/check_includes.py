#!/usr/bin/env python3
"""Rejects include edges that point up the module stack (log <- base <- media <- poc_sdk/ptt <-
bridge <- ui), and Qt headers outside the bridge (ptt/ptt_server*) and ui.

Usage: check_includes.py SRC_DIR. Prints every offending line and exits 1 when there is one.
"""
import os
import re
import sys

# Module of a path under src/, most specific prefix first.
MODULES = [
    ("base/log_inner/", "log"),
    ("base/config/", "config"),
    ("base/", "base"),
    ("media/silk/", "silk"),
    ("media/", "media"),
    ("poc_sdk/lib/", "poc_lib"),
    ("poc_sdk/", "poc_api"),
    ("ptt/ptt_server", "bridge"),
    ("ptt/", "ptt"),
    ("ui/", "ui"),
]

# What each module may include besides itself.
ALLOWED = {
    "log": set(),
    "base": {"log"},
    "config": {"log", "base"},
    "silk": set(),
    "media": {"log", "base", "silk"},
    "poc_api": set(),
    "poc_lib": {"log", "base", "silk", "media", "poc_api"},
    "ptt": {"log", "base", "config", "silk", "media", "poc_api"},
    "bridge": {"log", "base", "config", "silk", "media", "poc_api", "ptt"},
    "ui": {"log", "base", "config", "silk", "media", "poc_api", "ptt", "bridge"},
}

# Modules that may use Qt.
QT_MODULES = {"bridge", "ui"}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
QT_INCLUDE = re.compile(r'^\s*#\s*include\s+[<"](Q[A-Z][A-Za-z0-9]*|Qt[A-Za-z0-9]+/[^>"]*)[>"]')


def module_of(rel):
    for prefix, name in MODULES:
        if rel.startswith(prefix):
            return name
    return None


def main():
    src = sys.argv[1] if len(sys.argv) > 1 else "src"
    bad = []
    for root, _, files in os.walk(src):
        for f in files:
            if not f.endswith((".h", ".cpp", ".c", ".hpp")):
                continue
            path = os.path.join(root, f)
            own = module_of(os.path.relpath(path, src).replace(os.sep, "/"))
            if own is None:
                continue
            with open(path, encoding="utf-8", errors="replace") as fh:
                for n, line in enumerate(fh, 1):
                    if own not in QT_MODULES and QT_INCLUDE.match(line):
                        bad.append(f"{path}:{n}: {own} includes Qt: {line.strip()}")
                        continue
                    m = INCLUDE.match(line)
                    if not m:
                        continue
                    target = module_of(m.group(1))
                    if target is None or target == own or target in ALLOWED[own]:
                        continue
                    bad.append(f"{path}:{n}: {own} includes {target}: {line.strip()}")
    for b in bad:
        print(b)
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main())
