#!/usr/bin/env bash
# Every test: the native suite (CMake, GoogleTest, under AddressSanitizer and
# UndefinedBehaviorSanitizer, then once more under ThreadSanitizer), the R suite
# (testthat, through .C() against the installed package), the same R suite
# against the package built with AddressSanitizer and UndefinedBehaviorSanitizer
# (tools/sanitize-r.sh) and the fuzz targets (corpus replay plus
# QV_FUZZ_SECONDS seconds of fuzzing each, default 10).
# Closes with one line "tests: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

# ctest's closing line "N% tests passed, F tests failed out of T" into "pass fail".
ctest_counts() {
  local total nf
  total=$(echo "$1" | sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' | tail -n1)
  nf=$(echo "$1" | sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' | tail -n1)
  total=${total:-0}; nf=${nf:-1}
  echo "$((total - nf)) $nf"
}

native_pass=0; native_fail=0
if cmake -S . -B build/native -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >build/native.log 2>&1 &&
   cmake --build build/native -j "$jobs" >>build/native.log 2>&1; then
  out=$(cd build/native && ctest --output-on-failure -j "$jobs" 2>&1)
  echo "$out" | tail -n 40
  read -r native_pass native_fail <<<"$(ctest_counts "$out")"
else
  tail -n 60 build/native.log
  echo "native build failed"
  native_fail=1
fi

# The same native suite under ThreadSanitizer (clang).
tsan_pass=0; tsan_fail=0
if CC=clang CXX=clang++ cmake -S . -B build/tsan -DQV_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
     >build/tsan.log 2>&1 && cmake --build build/tsan -j "$jobs" >>build/tsan.log 2>&1; then
  out=$(cd build/tsan && ctest --output-on-failure -j "$jobs" 2>&1)
  echo "$out" | tail -n 3 | sed 's/^/tsan: /'
  read -r tsan_pass tsan_fail <<<"$(ctest_counts "$out")"
  ((tsan_fail == 0)) || echo "$out" | grep -B2 -A30 'ThreadSanitizer\|Failed' | head -n 80
else
  tail -n 60 build/tsan.log
  echo "tsan build failed"
  tsan_fail=1
fi

rout=$(mktemp)
Rscript tools/run-tests.R tests/testthat 2>&1 | tee "$rout"
r_line=$(grep -E '^testthat: [0-9]+ passed, [0-9]+ failed' "$rout" | tail -n1)
r_pass=$(echo "$r_line" | sed -n 's/^testthat: \([0-9]*\) passed.*/\1/p'); r_pass=${r_pass:-0}
r_fail=$(echo "$r_line" | sed -n 's/.* \([0-9]*\) failed.*/\1/p'); r_fail=${r_fail:-1}
rm -f "$rout"

# The R suite once more, against the package built with the sanitizers.
sout=$(mktemp)
tools/sanitize-r.sh 2>&1 | tee "$sout"
s_line=$(grep -E '^sanitize-r: [0-9]+ passed, [0-9]+ failed' "$sout" | tail -n1)
s_pass=$(echo "$s_line" | sed -n 's/^sanitize-r: \([0-9]*\) passed.*/\1/p'); s_pass=${s_pass:-0}
s_fail=$(echo "$s_line" | sed -n 's/.* \([0-9]*\) failed.*/\1/p'); s_fail=${s_fail:-1}
rm -f "$sout"

# Fuzz targets: corpus replay and a few seconds of fuzzing each, side by side.
fout=$(mktemp)
tools/fuzz.sh "${QV_FUZZ_SECONDS:-10}" 2>&1 | tee "$fout"
f_line=$(grep -E '^fuzz: [0-9]+ passed, [0-9]+ failed' "$fout" | tail -n1)
f_pass=$(echo "$f_line" | sed -n 's/^fuzz: \([0-9]*\) passed.*/\1/p'); f_pass=${f_pass:-0}
f_fail=$(echo "$f_line" | sed -n 's/.* \([0-9]*\) failed.*/\1/p'); f_fail=${f_fail:-1}
rm -f "$fout"

pass=$((native_pass + tsan_pass + r_pass + s_pass + f_pass))
fail=$((native_fail + tsan_fail + r_fail + s_fail + f_fail))
echo "tests: $pass passed, $fail failed"
[[ $fail -eq 0 ]]
