#!/usr/bin/env bash
# Installs what is missing, builds everything (the benchmarks too, so they
# cannot stop building unnoticed; running them is not a test) and runs every
# test in a home of its own.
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

# Every place the programs and their libraries keep a user's files points
# into a fresh folder, and no Corvandel variable comes from the caller: a
# test never touches the home of whoever runs it. Each test makes private
# folders of its own, so whatever appears here is a fault.
home=$(mktemp -d "${TMPDIR:-/tmp}/corvandel-test-home.XXXXXX")
trap 'rm -rf "$home"' EXIT
places=(home data config cache state runtime)
for place in "${places[@]}"; do mkdir -m 0700 "$home/$place"; done
unset_env=(-u USERPROFILE -u DBUS_SESSION_BUS_ADDRESS)
while IFS= read -r name; do unset_env+=(-u "$name"); done < <(compgen -e | grep '^CORVANDEL_' || true)

# Most tests spend their time waiting on the processes they start, so two
# per core keep the cores busy.
status=0
env "${unset_env[@]}" HOME="$home/home" XDG_DATA_HOME="$home/data" XDG_CONFIG_HOME="$home/config" \
  XDG_CACHE_HOME="$home/cache" XDG_STATE_HOME="$home/state" XDG_RUNTIME_DIR="$home/runtime" \
  ctest --output-on-failure -j "$((jobs * 2))" --timeout 300 || status=$?

left=$(cd "$home" && find "${places[@]}" -mindepth 1 | sort)
if [ -n "$left" ]; then
  echo "Tests left files in the home the run gave them ($home); each test must keep to private folders:" >&2
  echo "$left" | head -n 50 >&2
  exit 1
fi
exit "$status"
