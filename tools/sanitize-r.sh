#!/usr/bin/env bash
# The R package built with AddressSanitizer and UndefinedBehaviorSanitizer
# (gcc), installed into build/rlib-asan, and the R test suite run against it
# in R processes that have the sanitizer runtime preloaded: the library as R
# loads it, with R's own generator behind the random bridge, called through
# .C() exactly as the users' build is.  Child R processes that the tests start
# inherit the preload and the library path, so they are sanitized as well.
#   tools/sanitize-r.sh [TESTDIR]        default tests/testthat
# Every report of either sanitizer, from any process, is written to
# build/asan/report/; the run passes when the suite passes and that directory
# stays empty.  Closes with one line "sanitize-r: N passed, N failed" (the
# failures are the suite's plus one per sanitizer report).
#
# The sanitizer runtime sees R's own allocations too.  R does not free
# everything at exit, so leak detection is off (valgrind.sh looks for the
# library's leaks); a request too large to satisfy returns NULL, as without
# the sanitizer, so that R reports "cannot allocate" as it normally would.
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-tests/testthat}
root=$PWD
out=$root/build/asan
lib=$root/build/rlib-asan
mkdir -p "$out" "$lib"

asan_rt=$(gcc -print-file-name=libasan.so)
if [[ ! -e $asan_rt ]]; then
  echo "sanitize-r: gcc's libasan.so not found (install g++)"
  echo "sanitize-r: 0 passed, 1 failed"
  exit 1
fi

# Build from a copy of the tree: R CMD INSTALL compiles in the source tree and
# keeps the objects it finds there, so an in-place build would mix
# instrumented and plain objects with those of build/rlib.
src=$out/src
rm -rf "$src"
mkdir -p "$src"
tar -C "$root" --exclude=./build --exclude=./.git --exclude='./src/*.o' --exclude='./src/*/*.o' \
    --exclude='./src/*.so' --exclude=./src/Makevars -cf - . | tar -C "$src" -xf -

# The sanitizer flags on top of R's own (-ffp-contract=off comes from the
# package's Makevars as in every build).
cat >"$out/Makevars" <<'EOF'
SAN = -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer
CXX17FLAGS = -g -O1 $(SAN)
LDFLAGS = $(SAN)
EOF
if ! MAKEFLAGS="-j$(nproc 2>/dev/null || echo 2)" R_MAKEVARS_USER=$out/Makevars R CMD INSTALL --no-test-load -l "$lib" "$src" \
     >"$out/install.log" 2>&1; then
  tail -n 40 "$out/install.log"
  echo "sanitize-r: the instrumented build failed (build/asan/install.log)"
  echo "sanitize-r: 0 passed, 1 failed"
  exit 1
fi
if ! grep -q 'fsanitize=address' "$out/install.log"; then
  echo "sanitize-r: the build did not take the sanitizer flags (build/asan/install.log)"
  echo "sanitize-r: 0 passed, 1 failed"
  exit 1
fi

reports=$out/report
rm -rf "$reports"
mkdir -p "$reports"
tout=$out/tests.out
start=$(date +%s)
LD_PRELOAD=$asan_rt \
ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$reports/asan:abort_on_error=0" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$reports/ubsan" \
R_LIBS=$lib QV_SANITIZED=1 \
  Rscript tools/run-tests.R "$dir" >"$tout" 2>&1
rc=$?
secs=$(($(date +%s) - start))
grep -av "iterations remaining\|^[[:space:][:cntrl:]]*$" "$tout" | tail -n 25

line=$(grep -E '^testthat: [0-9]+ passed, [0-9]+ failed' "$tout" | tail -n1)
pass=$(echo "$line" | sed -n 's/^testthat: \([0-9]*\) passed.*/\1/p'); pass=${pass:-0}
fail=$(echo "$line" | sed -n 's/.* \([0-9]*\) failed.*/\1/p'); fail=${fail:-1}
((rc == 0 || fail > 0)) || fail=1

nrep=0
for f in "$reports"/*; do
  [[ -e $f ]] || continue
  nrep=$((nrep + 1))
  echo "---- sanitizer report ${f#$root/}"
  head -n 60 "$f"
done
echo "sanitize-r: R suite under ASan and UBSan in ${secs} s, ${nrep} sanitizer reports"
echo "sanitize-r: $pass passed, $((fail + nrep)) failed"
((fail + nrep == 0))
