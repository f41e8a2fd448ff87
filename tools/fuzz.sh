#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer, UndefinedBehaviorSanitizer)
# and runs each one: first a replay of its committed corpus fuzz/corpus/<target>/,
# then fuzzing for SECONDS seconds.  The targets run side by side.  New inputs go
# to build/fuzz/work/<target>/ (the committed corpus is never changed), a crashing
# input to build/fuzz/artifacts/.  Closes with "fuzz: N passed, N failed".
#   tools/fuzz.sh [SECONDS [TARGET...]]      default 60 seconds, every target
set -uo pipefail
cd "$(dirname "$0")/.."
secs=${1:-60}
shift || true
build=build/fuzz
jobs=$(nproc 2>/dev/null || echo 2)

mkdir -p "$build"
if ! { CC=clang CXX=clang++ cmake -S . -B "$build" -DQV_FUZZ=ON -DQV_TESTS=OFF \
           -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       cmake --build "$build" -j "$jobs"; } >"$build/build.log" 2>&1; then
    tail -n 40 "$build/build.log"
    echo "fuzz: 0 passed, 1 failed"
    exit 1
fi

targets=("$@")
if ((${#targets[@]} == 0)); then
    for src in fuzz/fuzz_*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
mkdir -p "$build/artifacts"

run_one() {
    local t=$1 work="$build/work/$1" corpus="fuzz/corpus/$1"
    mkdir -p "$work" "$corpus"
    # -timeout: one input may take at most 10 s; -rss_limit_mb also caps any
    # single allocation (libFuzzer reports a malloc above it as a fault).
    "$build/$t" "$work" "$corpus" -max_total_time="$secs" -max_len=16384 -timeout=10 \
        -rss_limit_mb=2048 -artifact_prefix="$build/artifacts/$t-" -print_final_stats=1 \
        >"$build/$t.log" 2>&1
}

pids=()
for t in "${targets[@]}"; do
    if [[ ! -x "$build/$t" ]]; then echo "fuzz: no target $t"; exit 2; fi
    run_one "$t" &
    pids+=($!)
done

pass=0; fail=0; i=0
for t in "${targets[@]}"; do
    wait "${pids[$i]}"; rc=$?; i=$((i + 1))
    log="$build/$t.log"
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n1)
    speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n1)
    rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -n1)
    ncorpus=$(find "fuzz/corpus/$t" -type f | wc -l)
    if ((rc == 0)); then
        pass=$((pass + 1))
        printf '%-16s ok    %9s runs in %ss (%s/s), corpus %s, peak rss %s MB\n' \
            "$t" "${runs:-?}" "$secs" "${speed:-?}" "$ncorpus" "${rss:-?}"
    else
        fail=$((fail + 1))
        printf '%-16s FAIL  (exit %s); log %s:\n' "$t" "$rc" "$log"
        grep -E 'ERROR|check failed|SUMMARY|runtime error|Test unit written' "$log" | head -n 12
        echo "  reproduce: $build/$t <the artifact above>"
    fi
done
echo "fuzz: $pass passed, $fail failed"
((fail == 0))
