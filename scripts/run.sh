#!/usr/bin/env bash
# Installs what is missing, builds the program optimised, in its own folder
# beside the test build, and starts it. Arguments are passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANDEL_TESTS=OFF >/dev/null
# Everything the program needs, libraries it loads at run time included.
cmake --build build-release -j "$(nproc)"
# The local engine's program lies in its own build folder here; installed,
# it sits beside corvandel-desktop.
export CORVANDEL_CLI="${CORVANDEL_CLI:-$PWD/build-release/sidecar/corvandel}"
exec build-release/src/corvandel-desktop "$@"
