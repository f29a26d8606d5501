#!/usr/bin/env bash
# Reliability stress: memory errors, undefined behaviour and data races under
# the sanitizers (the vorn package's binding, vorn._engine, included), hostile
# replies to every client, forks, hostile arguments, faults under load and
# secrets in the log; prints one table. Each part runs under its own time
# limit, and all parts, the sanitizer builds included, within a budget counted
# from the set-up: twenty minutes for the short form, fifty for the full one
# (whose whole Python suite under ASan alone takes some twenty on two cores);
# a part that would pass that point is cut short and fails.
#
#   scripts/stress.sh            the full run
#   scripts/stress.sh --short    the short form of each part (scripts/test.sh runs it)
#
# Run logs and sanitizer reports stay in build/stress/<full|short>/.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mode=full
prepared=no
for argument in "$@"; do
    case "$argument" in
        --short) mode=short ;;
        --prepared) prepared=yes ;;  # scripts/setup.sh has just run
        *) echo "usage: scripts/stress.sh [--short]" >&2; exit 2 ;;
    esac
done

if [ "$prepared" = no ]; then
    scripts/setup.sh
fi
scripts/setup-stress.sh
export PATH="$root/.venv/bin:$PATH"
python=$root/.venv/bin/python

# Tests that the Python suite under ASan leaves out, in both forms. UBSan
# reports pybind11's own catch of a daemon thread's forced unwinding at
# interpreter exit (a null __forced_unwind reference in pybind11.h) on the
# child's standard error, which the first reads; the other two compare
# timings (an event loop's lag under 30 ms, a thread's pace within 20% of
# its pace alone), which the sanitizers' slowdown decides. All three run
# without the sanitizers in the test command.
asan_left_out=(
    --deselect "tests/python/test_client_bounds.py::test_calls_still_waiting_in_daemon_threads_when_the_interpreter_exits_end_quietly"
    --deselect "tests/python/test_asyncio_client.py::test_a_paused_server_fails_the_calls_within_the_timeout_and_never_the_loop"
    --deselect "tests/python/test_client_outages.py::test_other_threads_keep_their_pace_while_a_call_waits")

# Per part: seconds of work, then the hard limit of the part in seconds.
if [ "$mode" = full ]; then
    replies_seconds=60; replies_workers=48; replies_asan_seconds=25
    fuzz_seconds=40; examples=1200; examples_asan=300; faults_seconds=60; restarts=4
    # The whole Python suite under ASan.
    asan_suite=(tests/python "${asan_left_out[@]}"); asan_suite_seconds=1800; budget_seconds=3000
else
    replies_seconds=8; replies_workers=16; replies_asan_seconds=6
    fuzz_seconds=10; examples=100; examples_asan=40; faults_seconds=12; restarts=1
    # The tests that drive every client's native paths hardest: forks mid-call
    # and during outages, stray and hostile replies, bounds, the loop callbacks,
    # the conversions of the methods Python calls directly.
    asan_suite=(tests/python/test_fork.py tests/python/test_asyncio_stray_replies.py
        tests/python/test_asyncio_lifetime.py tests/python/test_client_bounds.py
        tests/python/test_scripts_fake.py tests/python/test_error_codes.py tests/python/test_conversions.py
        "${asan_left_out[@]}")
    asan_suite_seconds=240; budget_seconds=1200
fi

out="$root/build/stress/$mode"
rm -rf "$out"
mkdir -p "$out"
results="$out/results.jsonl"
status="$out/status.txt"
: >"$results"
: >"$status"

budget_end=$(($(date +%s) + budget_seconds))

# part NAME LIMIT COMMAND...: runs COMMAND under LIMIT seconds (less if the
# budget ends sooner), output to NAME.log, exit code to NAME.code, verdict
# to the status list.
part() {
    local name=$1 limit=$2 started code=0
    shift 2
    started=$(date +%s)
    if [ $((budget_end - started)) -lt "$limit" ]; then
        limit=$((budget_end - started > 1 ? budget_end - started : 1))
    fi
    timeout --kill-after=5 "$limit" "$@" >"$out/$name.log" 2>&1 || code=$?
    echo "$code" >"$out/$name.code"
    local verdict=passed
    [ "$code" -eq 0 ] || verdict="FAILED (exit $code, see build/stress/$mode/$name.log)"
    printf '%-24s %s in %ss\n' "$name" "$verdict" "$(($(date +%s) - started))" >>"$status"
}

# fail_part NAME WHY: turns a part that its exit code called passed into a
# failure. LeakSanitizer ends a process in which it finds leaks (the
# interpreter always leaves some at exit) with its own exit code, whatever the
# process meant to return, so a part run under ASan is also judged by what it
# wrote: its table row, or pytest's summary.
fail_part() {
    sed -i "s|^\($1 *\)passed|\1FAILED ($2, see build/stress/$mode/$1.log)|" "$status"
}

# record NAME TRIED [SANITIZER_DIR]: one table row from a run's log; a row
# that names a problem (a failed test, a sanitizer's report) fails the part.
record() {
    "$python" tests/stress/record_run.py --part "$1" --tried "$2" --log "$out/$1.log" \
        --exit-code "$(cat "$out/$1.code")" ${3:+--sanitizer-dir "$3"} --result "$results" ||
        fail_part "$1" "problems in its row"
}

# judge_last_row NAME: fails the part if the row it wrote last names a
# problem or a crash.
judge_last_row() {
    "$python" -c 'import json, sys; row = json.loads(open(sys.argv[1]).read().splitlines()[-1])
sys.exit(1 if row.get("problems") or row.get("crashes") else 0)' "$results" ||
        fail_part "$1" "problems in its row"
}

# judge_pytest_log NAME: fails the part if pytest's summary counts failures.
judge_pytest_log() {
    if tail -n 1 "$out/$1.log" | grep -Eq '[0-9]+ (failed|errors?)'; then
        fail_part "$1" "failed tests"
    fi
}

# sanitized DIR: sets the command prefix "${asan[@]}" that runs Python with the
# ASan build of the module preloaded; the sanitizers write into DIR.
asan_runtime="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
sanitized() {
    mkdir -p "$1"
    asan=(env LD_PRELOAD="$asan_runtime" PYTHONPATH="$root/build/asan-python:$root/build/asan"
        ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:log_path=$1/asan"
        LSAN_OPTIONS="exitcode=0"
        UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$1/asan")
}

build_sanitizer_dirs() {
    local common=(-G Ninja -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1"
        -DCMAKE_PREFIX_PATH="$root/.deps/prefix")
    cmake -S . -B build/asan "${common[@]}" -DVORN_SANITIZE=address,undefined \
        -DVORN_BUILD_TESTS=ON -DVORN_BUILD_MODULE=ON -DPython_EXECUTABLE="$python" \
        -Dpybind11_DIR="$("$python" -m pybind11 --cmakedir)" &&
        cmake --build build/asan --target _vorn_core _engine vorn_native_tests &&
        # The vorn package with the ASan build of its binding, vorn._engine.
        rm -rf build/asan-python && mkdir -p build/asan-python && cp -r python/vorn build/asan-python/ &&
        cp build/asan/_engine*.so build/asan-python/vorn/ &&
        cmake -S . -B build/tsan "${common[@]}" -DVORN_SANITIZE=thread \
            -DVORN_BUILD_TESTS=ON -DVORN_BUILD_MODULE=OFF &&
        cmake --build build/tsan &&
        cmake -S . -B build/fuzz "${common[@]}" -DCMAKE_CXX_COMPILER=clang++ \
            -DVORN_SANITIZE=address,undefined,fuzzer-no-link -DVORN_BUILD_FUZZERS=ON -DVORN_BUILD_MODULE=OFF &&
        cmake --build build/fuzz
}
export -f build_sanitizer_dirs
export root python

# 1. Memory, undefined behaviour and races.
part build-sanitizers 600 bash -c build_sanitizer_dirs

part native-asan-ubsan 180 env ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:log_path=$out/native-asan/asan" \
    UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$out/native-asan/asan" \
    ctest --test-dir build/asan --output-on-failure
record native-asan-ubsan "native tests, ASan + UBSan + LSan" "$out/native-asan"

part native-tsan 300 env TSAN_OPTIONS="halt_on_error=1:log_path=$out/native-tsan/asan" \
    ctest --test-dir build/tsan --output-on-failure
record native-tsan "native tests, TSan (8 threads on a pool of 2, destruction, logger swaps)" "$out/native-tsan"

sanitized "$out/python-asan"
# Every client under ASan, the forks of every client mid-call and during an
# outage (tests/python/test_fork.py) among them.
part python-suite-asan "$asan_suite_seconds" "${asan[@]}" "$python" -m pytest -q -p no:cacheprovider \
    "${asan_suite[@]}"
record python-suite-asan "Python suite, both modules built with ASan + UBSan, runtime preloaded" "$out/python-asan"

# 2. Hostile replies.
part hostile-replies $((replies_seconds + 90)) "$python" tests/stress/hostile_replies.py \
    --seconds "$replies_seconds" --workers "$replies_workers" --result "$results"
sanitized "$out/replies-asan"
part hostile-replies-asan $((replies_asan_seconds + 90)) "${asan[@]}" "$python" tests/stress/hostile_replies.py --sanitized --label "hostile replies, ASan" \
    --seconds "$replies_asan_seconds" --workers 8 --seed 2 --result "$results"
judge_last_row hostile-replies-asan
part replies-asan-reports 30 "$python" tests/stress/sanitizer_report.py "$out/replies-asan"
part async-hostile-replies $((replies_asan_seconds + 90)) "$python" tests/stress/async_client_stress.py \
    hostile --seconds "$replies_asan_seconds" --result "$results"

# The same against the production clients, the cluster's included.
for client in vorn.Client vorn.ClusterClient; do
    part "hostile-replies-$client" $((replies_seconds / 2 + 90)) "$python" tests/stress/hostile_replies.py \
        --client "$client" --label "hostile replies, $client" --seconds $((replies_seconds / 2)) \
        --workers $((replies_workers / 4)) --seed 3 --result "$results"
    sanitized "$out/replies-asan-$client"
    part "hostile-replies-asan-$client" $((replies_asan_seconds + 90)) "${asan[@]}" "$python" \
        tests/stress/hostile_replies.py --sanitized --client "$client" --label "hostile replies, $client, ASan" \
        --seconds "$replies_asan_seconds" --workers 4 --seed 4 --result "$results"
    judge_last_row "hostile-replies-asan-$client"
    part "replies-asan-reports-$client" 30 "$python" tests/stress/sanitizer_report.py "$out/replies-asan-$client"
done

mkdir -p "$out/fuzz-corpus"
cp tests/fuzz/corpus/* "$out/fuzz-corpus/"
part fuzz-replies $((fuzz_seconds + 60)) env ASAN_OPTIONS="allocator_may_return_null=1" \
    build/fuzz/tests/fuzz/fuzz_replies -max_total_time="$fuzz_seconds" -max_len=4096 \
    -rss_limit_mb=4096 -malloc_limit_mb=65536 -artifact_prefix="$out/fuzz-" "$out/fuzz-corpus"
record fuzz-replies "libFuzzer on reply parsing + decoding, ASan + UBSan"

# 3. Hostile arguments.
part hostile-arguments 240 env VORN_HYPOTHESIS_EXAMPLES="$examples" VORN_STRESS_COUNTS="$out/arguments.jsonl" \
    "$python" -m pytest -q -p no:cacheprovider tests/stress/test_hostile_arguments.py
sanitized "$out/arguments-asan"
part hostile-arguments-asan 180 "${asan[@]}" VORN_HYPOTHESIS_EXAMPLES="$examples_asan" \
    VORN_STRESS_COUNTS="$out/arguments.jsonl" "$python" -m pytest -q -p no:cacheprovider \
    tests/stress/test_hostile_arguments.py
judge_pytest_log hostile-arguments-asan
"$python" tests/stress/arguments_record.py "$out/arguments.jsonl" "$out/arguments-asan" \
    "$((examples * 2)) + $((examples_asan * 2)) (ASan) examples" >>"$results"

# 4. Faults under load.
part faults-under-load $((faults_seconds + 90)) "$python" tests/stress/faults_under_load.py \
    --seconds "$faults_seconds" --restarts "$restarts" --result "$results"

part async-chaos-proxy $((faults_seconds + 90)) "$python" tests/stress/async_client_stress.py \
    chaos --seconds "$faults_seconds" --result "$results"
for client in vorn.Client vorn.ClusterClient; do
    part "chaos-proxy-$client" $((faults_seconds + 90)) "$python" tests/stress/blocking_chaos.py \
        --client "$client" --seconds "$faults_seconds" --result "$results"
done

# 5. Nothing secret in the log.
part log-secrets 60 "$python" tests/stress/log_secrets.py --result "$results"

echo
echo "Reliability stress ($mode), $(date -u +%Y-%m-%d)"
# A full run also saves its table as a dated result file (bench/results/),
# from which the documentation's reliability page is made.
"$python" tests/stress/print_table.py "$results" "$status" ${mode/short/}
