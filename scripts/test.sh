#!/usr/bin/env bash
# Installs the dependencies, configures, builds and runs every test.
#   scripts/test.sh                      checking build (RelWithDebInfo, checks on) in build/
#   scripts/test.sh address,undefined    the same under sanitizers, in build-asan-ubsan/
#   scripts/test.sh thread               under ThreadSanitizer, in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."

sanitize="${1:-}"
case "$sanitize" in
  "") dir=build ;;
  address,undefined) dir=build-asan-ubsan ;;
  thread) dir=build-tsan ;;
  *) echo "test.sh: unknown sanitizer set '$sanitize'" >&2; exit 2 ;;
esac

bash scripts/install-deps.sh
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPTT_DCHECKS=ON -DPTT_WERROR=ON -DPTT_SANITIZE="$sanitize"
cmake --build "$dir" -j "$(nproc)"
ctest --test-dir "$dir" -j "$(nproc)" --output-on-failure --no-tests=error
