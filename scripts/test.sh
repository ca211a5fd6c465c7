#!/usr/bin/env bash
# Installs what is missing, builds everything (the benchmarks too, so they
# cannot stop building unnoticed; running them is not a test) and runs every
# test.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
jobs=$(nproc)
# Line tables only: backtraces and gdb still show files and lines, and the
# build compiles about a seventh faster and its objects take a third less disk.
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANDEL_TESTS=ON -DCORVANDEL_BENCHMARKS=ON \
  -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DCMAKE_C_FLAGS_DEBUG=-g1 >/dev/null
cmake --build build -j "$jobs"
cd build
# Most tests spend their time waiting on the processes they start, so two
# per core keep the cores busy.
ctest --output-on-failure -j "$((jobs * 2))" --timeout 300
