#!/usr/bin/env bash
# Builds the benchmarks (a release build in build-bench/, tests off) and runs
# them all, or those named (`scripts/bench.sh redact_bench limits_bench`),
# one after another; each times our work beside its anchor in the same run.
# Then prints one table of the RESULT lines they ended with (figure, ours,
# anchor, ratio, goal, met or missed), with the date, the machine and its
# load, and keeps it in build-bench/bench-results.md.
#
#   BENCH_JOBS     compile jobs (default 3)
#   BENCH_TIMEOUT  seconds one benchmark may run (default 3600)
#   CCUSAGE_BIN    the usage report tool to compare with; by default the
#                  pinned version is installed from npm into a cache folder
set -euo pipefail

cd "$(dirname "$0")/.."
build="build-bench"
ccusage_version=20.0.24

available=()
for source in bench/*_bench.cpp; do
  name=${source##*/}
  available+=("${name%.cpp}")
done

if [[ ${1:-} == -h || ${1:-} == --help ]]; then
  echo "usage: scripts/bench.sh [benchmark ...]   (one of: ${available[*]})"
  exit 0
fi
selected=("$@")
[[ ${#selected[@]} -eq 0 ]] && selected=("${available[@]}")
for name in "${selected[@]}"; do
  if [[ ! -f bench/$name.cpp ]]; then
    echo "bench: no benchmark named $name (one of: ${available[*]})" >&2
    exit 2
  fi
done

# The anchors the benchmarks compare with (tmux, jq, ripgrep, sqlite3, sshd)
# are Debian packages the setup installs with the build's own.
scripts/setup-debian.sh

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORVANDEL_BENCHMARKS=ON -DCORVANDEL_TESTS=OFF >/dev/null
# Each benchmark's target brings the programs it runs.
ninja -C "$build" -j "${BENCH_JOBS:-3}" "${selected[@]}"

# ccusage, the usage report tool the usage benchmark compares with, comes
# from npm at a pinned version, into a cache folder outside the tree. Its
# native build is run directly: the npm launcher's own start costs more than
# the report. Without it the benchmark's rows say why they were skipped.
install_ccusage() {
  local prefix="${XDG_CACHE_HOME:-$HOME/.cache}/corvandel/bench/ccusage-$ccusage_version"
  local program="$prefix/node_modules/@ccusage/ccusage-linux-x64/bin/ccusage"
  if [[ ! -f $program ]]; then
    echo "bench: installing ccusage@$ccusage_version into $prefix" >&2
    mkdir -p "$prefix"
    if ! npm install --prefix "$prefix" --no-audit --no-fund --ignore-scripts "ccusage@$ccusage_version" >&2; then
      echo "bench: ccusage could not be installed; the usage benchmark skips its comparison" >&2
      return 0
    fi
  fi
  [[ -f $program ]] || return 0
  # npm leaves the native build without its execute bit.
  chmod +x "$program"
  export CCUSAGE_BIN="$program"
}
if [[ " ${selected[*]} " == *" usage_bench "* && -z ${CCUSAGE_BIN:-} ]]; then
  if command -v npm >/dev/null 2>&1; then
    install_ccusage
  else
    echo "bench: npm is not installed; the usage benchmark skips its comparison with ccusage" >&2
  fi
fi

load() { cut -d' ' -f1 /proc/loadavg; }
# Schedulers of this build's programs: each benchmark must end the ones it
# starts.
schedulers() { pgrep -f -c -- "^$PWD/$build/.* --corvandel-scheduler" || true; }

logs="$build/bench-logs"
mkdir -p "$logs"
rows=()
loads=("$(load)")
schedulers_before=$(schedulers)
started=$(date -u '+%Y-%m-%d %H:%M UTC')
for name in "${selected[@]}"; do
  log="$logs/$name.log"
  echo "bench: running $name (log: $log)" >&2
  status=0
  timeout --kill-after=30 "${BENCH_TIMEOUT:-3600}" "$build/bench/$name" >"$log" 2>&1 || status=$?
  loads+=("$(load)")
  found=0
  while IFS= read -r line; do
    rows+=("| $name | ${line#RESULT } |")
    found=1
  done < <(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep '^RESULT ' || true)
  if [[ $status -ne 0 ]]; then
    why="exited with status $status"
    [[ $status -eq 124 ]] && why="stopped after ${BENCH_TIMEOUT:-3600} s"
    rows+=("| $name | the benchmark $why (see $log) | - | - | - | - | failed |")
  elif [[ $found -eq 0 ]]; then
    rows+=("| $name | the benchmark printed no RESULT line (see $log) | - | - | - | - | failed |")
  fi
done
schedulers_after=$(schedulers)
if ((schedulers_after > schedulers_before)); then
  rows+=("| (all) | --corvandel-scheduler processes left behind | $((schedulers_after - schedulers_before)) | - | - | 0 | missed |")
fi

read -r low high < <(printf '%s\n' "${loads[@]}" | sort -g | sed -n '1p;$p' | paste -sd' ')
cpu=$(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -n 1)
table="$build/bench-results.md"
{
  echo "Measured $started on $(nproc) cores ($cpu), load average ${low}–${high} during the run; $(git rev-parse --short HEAD)."
  echo
  echo "| benchmark | figure | ours | anchor | ratio | goal | result |"
  echo "|---|---|---|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} >"$table"
cat "$table"
met=$(printf '%s\n' "${rows[@]}" | grep -c '| met |$' || true)
echo
echo "bench: ${met} of ${#rows[@]} figures met their goal; the table is in $table" >&2
