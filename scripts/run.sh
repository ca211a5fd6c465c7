#!/usr/bin/env bash
# Installs what is missing, builds the program and starts it. Arguments are
# passed to the program.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build build -j "$(nproc)" --target corvandel-desktop
exec build/src/corvandel-desktop "$@"
