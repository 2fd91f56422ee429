#!/usr/bin/env bash
# The sanitizer jobs, the second test command (CI runs it after scripts/test.sh), each in a build
# folder of its own:
#   asan  AddressSanitizer with UndefinedBehaviorSanitizer (build-asan): every test
#   tsan  ThreadSanitizer (build-tsan): the tests that run threads, i.e. net, receiver, openwebrx,
#         rxbench, the simulated receivers and ft8 (slots decoded concurrently),
#         the station
#   fuzz  clang 16 with libFuzzer, AddressSanitizer and UBSan (build-fuzz): every fuzz target
#         CORVID_FUZZ_RUNS times (20000) from its committed seeds
# scripts/test-sanitizers.sh [asan|tsan|fuzz...] runs the named jobs, all three by default. A
# failed job does not stop the later ones; the summary names it and the exit status is 1.
# package_consumer is left to the normal job: it links an outside program without the runtimes.
set -uo pipefail
top="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
jobs=("$@")
((${#jobs[@]})) || jobs=(asan tsan fuzz)
cores="$(nproc)"

# A sanitizer report must fail the test that caused it.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
export TSAN_OPTIONS="${TSAN_OPTIONS:-second_deadlock_stack=1:suppressions=$top/testing/sanitizers/tsan.supp}"

configure() {  # build folder, then cmake options
  local dir="$1"
  shift
  cmake -S "$top" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVID_BENCH=OFF "$@" >/dev/null
}

job_asan() {
  configure "$top/build-asan" -DCORVID_WERROR=ON -DCORVID_SANITIZE=address &&
    cmake --build "$top/build-asan" -j "$cores" &&
    ctest --test-dir "$top/build-asan" --output-on-failure -j "$cores" -E '^package_consumer$'
}

tsan_targets=(net_test receiver_unit_test receiver_e2e_test openwebrx_unit_test openwebrx_e2e_test
              rxbench_unit_test rxbench_e2e_test kiwisim_test owrxsim_test ft8_test station_unit_test
              station_e2e_test station_consumers_test station_networks_test)
job_tsan() {
  configure "$top/build-tsan" -DCORVID_WERROR=ON -DCORVID_SANITIZE=thread &&
    cmake --build "$top/build-tsan" -j "$cores" --target "${tsan_targets[@]}" &&
    ctest --test-dir "$top/build-tsan" --output-on-failure -j "$cores" -E '_NOT_BUILT$|^package_consumer$'
}

job_fuzz() {
  "$top/scripts/install-deps.sh" "$top/scripts/packages-fuzz.txt" &&
    configure "$top/build-fuzz" -DCMAKE_CXX_COMPILER=clang++-16 -DCORVID_FUZZ=ON -DCORVID_TESTS=OFF \
      -DCORVID_FUZZ_RUNS="${CORVID_FUZZ_RUNS:-20000}" &&
    cmake --build "$top/build-fuzz" -j "$cores" --target $(fuzz_targets) &&
    ctest --test-dir "$top/build-fuzz" --output-on-failure -L fuzz
}
fuzz_targets() {  # every corvid_fuzz() of the tree, by the name it registers
  grep -rhoE 'corvid_fuzz\([a-z0-9_]+' "$top/src" | sed 's/corvid_fuzz(//' | sort -u
}

"$top/scripts/install-deps.sh" || exit 1
summary=()
failed=0
for job in "${jobs[@]}"; do
  if ! declare -F "job_$job" >/dev/null; then
    echo "unknown job '$job' (asan, tsan, fuzz)" >&2
    exit 2
  fi
  echo "=== sanitizer job $job" >&2
  start=$SECONDS
  if "job_$job"; then result=ok; else result=FAILED; failed=1; fi
  summary+=("$(printf 'job %-5s %-6s %4d s' "$job" "$result" $((SECONDS - start)))")
done
printf '%s\n' "${summary[@]}" >&2
exit "$failed"
