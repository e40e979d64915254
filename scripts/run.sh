#!/usr/bin/env bash
# The console against the simulated service, from a fresh Debian 12 machine: installs what is
# missing, builds, starts poc-sim (default scenario, loopback) and ptt-console with a
# servers.json pointing at it. With a display the console opens its windows; without one (or
# with --headless) a scripted tour runs on the offscreen platform and writes screenshots and a
# summary to build/run/tour/. Ctrl-C ends both processes cleanly.
#   bash scripts/run.sh [--headless] [--ip 127.0.0.1]
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
# The same configuration as scripts/test.sh, so both share one build.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPTT_DCHECKS=ON -DPTT_WERROR=ON -DPTT_SANITIZE= >/dev/null
cmake --build build -j "$(nproc)" --target ptt-console poc-sim pttdriver
exec python3 tools/tour/tour.py --build build --out build/run "$@"
