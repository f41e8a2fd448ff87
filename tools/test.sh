#!/usr/bin/env bash
# Every test: the native suite (CMake, GoogleTest, under AddressSanitizer and
# UndefinedBehaviorSanitizer) and the R suite (testthat, through .C() against the
# installed package).  Closes with one line "tests: N passed, N failed".
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc 2>/dev/null || echo 2)

native_pass=0; native_fail=0
if cmake -S . -B build/native -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug >build/native.log 2>&1 &&
   cmake --build build/native -j "$jobs" >>build/native.log 2>&1; then
  out=$(cd build/native && ctest --output-on-failure -j "$jobs" 2>&1)
  echo "$out" | tail -n 40
  total=$(echo "$out" | sed -n 's/.*tests failed out of \([0-9]*\).*/\1/p' | tail -n1)
  nf=$(echo "$out" | sed -n 's/.*, \([0-9]*\) tests failed out of.*/\1/p' | tail -n1)
  total=${total:-0}; nf=${nf:-1}
  native_fail=$nf; native_pass=$((total - nf))
else
  tail -n 60 build/native.log
  echo "native build failed"
  native_fail=1
fi

rout=$(mktemp)
Rscript tools/run-tests.R tests/testthat 2>&1 | tee "$rout"
r_line=$(grep -E '^testthat: [0-9]+ passed, [0-9]+ failed' "$rout" | tail -n1)
r_pass=$(echo "$r_line" | sed -n 's/^testthat: \([0-9]*\) passed.*/\1/p'); r_pass=${r_pass:-0}
r_fail=$(echo "$r_line" | sed -n 's/.* \([0-9]*\) failed.*/\1/p'); r_fail=${r_fail:-1}
rm -f "$rout"

echo "tests: $((native_pass + r_pass)) passed, $((native_fail + r_fail)) failed"
[[ $native_fail -eq 0 && $r_fail -eq 0 ]]
