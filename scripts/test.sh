#!/usr/bin/env bash
# Installs what is missing, builds everything (the benchmarks too, so they
# cannot stop building unnoticed; running them is not a test) and runs every
# test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
jobs=$(nproc)
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANDEL_TESTS=ON -DCORVANDEL_BENCHMARKS=ON >/dev/null
cmake --build build -j "$jobs"
cd build
ctest --output-on-failure -j "$jobs" --timeout 300
