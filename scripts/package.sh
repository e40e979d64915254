#!/usr/bin/env bash
# Builds the Debian package of the console and its tools.
#   scripts/package.sh [BUILD_DIR]     (default build-package/, a release build)
# Prints the path of the .deb; the -dbgsym .ddeb beside it holds the symbols.
set -euo pipefail
cd "$(dirname "$0")/.."

dir="${1:-build-package}"
bash scripts/install-deps.sh
if [ ! -f "$dir/CMakeCache.txt" ]; then
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPTT_BUILD_TESTS=OFF
fi
cmake --build "$dir" -j "$(nproc)"
(cd "$dir" && cpack -G DEB)
ls "$dir"/ptt-console_*.deb
