#!/usr/bin/env bash
# Long runs of the sampler (a measurement, not a timed test):
#  1. standalone build: fptrc_ for 10^4 and 10^6 iterations of a small model
#     (tools/longrun.cpp), each in a fresh process, the 10^6 run twice; the rise
#     of the peak resident set during the call must not grow with the number of
#     iterations, and the two 10^6 runs must print the same chain digest;
#  2. the R package: the same through .C() with R's generator (tools/longrun.R).
#   tools/longrun.sh [NITER_SMALL NITER_LARGE]     default 10000 1000000
set -uo pipefail
cd "$(dirname "$0")/.."
small=${1:-10000}
large=${2:-1000000}
build=build/longrun
mkdir -p "$build"
if ! { cmake -S . -B "$build" -DQV_LONGRUN=ON -DQV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release &&
       cmake --build "$build" -j; } >"$build/build.log" 2>&1; then
  tail -n 40 "$build/build.log"; exit 1
fi

mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }
native() { "$build/quorvane_longrun" "$1" 42 2>&1 >/dev/null | grep '^RESULT'; }
ok=1
declare -A growth digest
for n in "$small" "$large"; do
  r=$(native "$n")
  [[ -n "$r" ]] || { echo "native run of $n iterations failed"; exit 1; }
  growth[$n]=$(field growth_kb "$r"); digest[$n]=$(field digest "$r")
  printf 'native  niter %8s: %6s s, peak RSS %7.1f MB, rise during the call %6.1f MB, chains %7.1f MB, finite %s, acceptance %s\n' \
    "$n" "$(field seconds "$r")" "$(mb "$(field peak_kb "$r")")" \
    "$(mb "${growth[$n]}")" "$(mb "$(field chains_kb "$r")")" \
    "$(field finite "$r")" "$(field accept "$r")"
  [[ $(field finite "$r") == TRUE ]] || ok=0
done
r=$(native "$large")
if [[ $(field digest "$r") == "${digest[$large]}" ]]; then
  echo "native  niter $large again in a fresh process: chains identical (digest ${digest[$large]})"
else
  echo "native  niter $large again in a fresh process: chains DIFFERENT"; ok=0
fi
# Flat: the call's own storage is the work state, the same for any run length.
if (( ${growth[$large]} > ${growth[$small]} + 1024 )); then
  echo "native: the resident set grew with the number of iterations"; ok=0
fi

Rscript tools/longrun.R "$small" "$large" || ok=0
((ok)) && echo "longrun: ok" || { echo "longrun: FAILED"; exit 1; }
