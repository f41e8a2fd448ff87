#!/usr/bin/env bash
# Runs the R test suite (tests/testthat, against the package installed in
# build/rlib) under `R -d valgrind` (memcheck) and reports the errors whose
# stack passes through Quorvane's shared object, and the blocks that Quorvane's
# code allocated and never freed ("definitely lost").  Child R processes that
# the tests start are not traced, and the tests skip their largest fits
# (QV_VALGRIND is set).  Exit status 1 if Quorvane has any.
#   tools/valgrind.sh [TESTDIR]          default tests/testthat
# The full log is build/valgrind/memcheck.log.
set -uo pipefail
cd "$(dirname "$0")/.."
dir=${1:-tests/testthat}
out=build/valgrind
mkdir -p "$out"
log="$out/memcheck.log"
export R_LIBS=${R_LIBS:-$PWD/build/rlib}
export QV_VALGRIND=1  # the tests skip their largest fits
rm -f "$log"

# R's own allocator and byte-code engine give a few well-known reports of
# their own; only the stacks through Quorvane.so count here.
R -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
      --errors-for-leak-kinds=definite --track-origins=yes --num-callers=30 \
      --error-limit=no --log-file=$log" \
  --vanilla --no-echo -f tools/run-tests.R --args "$dir" >"$out/tests.out" 2>&1
rc=$?
tail -n 3 "$out/tests.out"

# A frame is Quorvane's when valgrind names one of its source files (the package
# is built with -g) or, without line information, its shared object.
files=$(cd src && find . -name '*.cpp' -o -name '*.h' | sed 's|.*/||; s/\./\\./g' | sort -u | paste -sd'|')
# Split the log into records (blank-line separated, after the "==pid== " prefix)
# and keep those with a Quorvane frame.
awk -v files="$files" '
  function flush() {
    if (rec ~ /(at|by) 0x/ && (rec ~ /Quorvane\.so/ || rec ~ ("\\((" files "):[0-9]+\\)"))) {
      n++; print "---- record " n; printf "%s", rec
      if (rec ~ /definitely lost/) leaks++; else errs++
    }
    rec = ""
  }
  { sub(/^==[0-9]+== ?/, "") }
  /^$/ { if (rec != "") flush(); next }
  { rec = rec $0 "\n" }
  END { if (rec != "") flush();
        printf "quorvane: %d error contexts, %d definitely-lost records\n", errs + 0, leaks + 0 }
' "$log" >"$out/quorvane.txt"

summary=$(grep -E 'ERROR SUMMARY' "$log" | tail -n1 | sed 's/^==[0-9]*== //')
echo "valgrind (whole process): $summary"
grep -E 'definitely lost:|indirectly lost:' "$log" | tail -n2 | sed 's/^==[0-9]*== /valgrind (whole process): /'
tail -n1 "$out/quorvane.txt"
if grep -q '^---- record' "$out/quorvane.txt"; then
    sed -n '1,80p' "$out/quorvane.txt"
    exit 1
fi
((rc == 0)) || { echo "the test suite itself failed under valgrind (exit $rc)"; exit 1; }
