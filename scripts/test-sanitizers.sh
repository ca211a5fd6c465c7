#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer in
# build-sanitize/ and runs the whole suite there. AddressSanitizer's reports
# are written to build-sanitize/sanitizer-reports/, and UndefinedBehaviorSanitizer's
# are looked for in CTest's log, so that one from a child process whose exit
# status a test does not look at still fails the run. Arguments are passed to
# ctest (for example -R Config).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup-debian.sh
root=$PWD
build=$root/build-sanitize
reports=$build/sanitizer-reports
jobs=${JOBS:-$(nproc)}

# Instrumented batches of 64 files need up to 6 GB each; in batches of 16
# the heaviest needs about half that, so two compilers fit a 7 GB machine.
batch=${UNITY_BATCH_SIZE:-16}

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANDEL_SANITIZE=ON -DCORVANDEL_TESTS=ON \
  -DCORVANDEL_UNITY_BATCH_SIZE="$batch" >/dev/null
cmake --build "$build" -j "$jobs"

rm -rf "$reports"
mkdir -p "$reports"
supp=$root/scripts/sanitizers
# intercept_tls_get_addr=0: the window library is loaded with dlopen, so its
# thread-locals are dynamic TLS, whose blocks LeakSanitizer's tracer then
# misreads and faults on; glibc's own pointers keep those blocks reachable.
# verify_asan_link_order=0: keep-loaded.so, preloaded, comes before the
# runtime in the list of libraries; it defines dlclose alone.
cc -shared -fPIC -O2 -o "$build/keep-loaded.so" "$supp/keep_loaded.c"
export LD_PRELOAD="$build/keep-loaded.so"
export ASAN_OPTIONS="log_path=$reports/asan:detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:abort_on_error=1:intercept_tls_get_addr=0:verify_asan_link_order=0"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="suppressions=$supp/ubsan.supp:halt_on_error=1:abort_on_error=1:print_stacktrace=1"

status=0
(cd "$build" && ctest --output-on-failure -j "$jobs" --timeout 600 "$@") || status=$?

# A process that runs on a stack of its own (a spawn's child before exec)
# makes AddressSanitizer warn once that it cannot clean that stack; the
# warning is all such a file holds, and it finds no fault.
shopt -s nullglob
found=()
for report in "$reports"/*; do
  if grep -qv -e 'ignoring requested __asan_handle_no_return' -e '^False positive error reports may follow' \
    -e '^For details see https://github.com/google/sanitizers/issues/189' -e '^$' "$report"; then
    found+=("$report")
  fi
done
# With AddressSanitizer's runtime loaded beside it, UndefinedBehaviorSanitizer
# writes to the process's standard error whatever log_path says; CTest keeps
# every test's output, its children's included, in its log.
ctest_log=$build/Testing/Temporary/LastTest.log
undefined=$(grep -a -c ': runtime error: ' "$ctest_log" || true)
if [[ ${#found[@]} -gt 0 || $undefined -gt 0 ]]; then
  for report in "${found[@]}"; do
    echo "==== $report" >&2
    cat "$report" >&2
  done
  if [[ $undefined -gt 0 ]]; then
    echo "==== $ctest_log" >&2
    grep -a -n -A 24 ': runtime error: ' "$ctest_log" >&2
  fi
  echo "test-sanitizers: $((${#found[@]} + undefined)) sanitizer report(s), listed above" >&2
  exit 1
fi
exit "$status"
