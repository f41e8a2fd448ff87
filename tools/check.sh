#!/usr/bin/env bash
# R CMD check --as-cran on the tarball that R CMD build makes (vignette
# built), in build/check.  No PDF manual (a TeX installation would dominate
# the set-up time).  The checks that ask CRAN's servers or a time server are
# switched off: the machines are offline.  QV_CHECK_TESTS=0 leaves out the
# test suite (CI runs it just before, through make test).
# Fails on any ERROR, WARNING or NOTE but the one that tools/check-log.R
# explains.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=build/check
rm -rf "$out"
mkdir -p "$out"
cd "$out"
R CMD build "$root" >build.log 2>&1 || { cat build.log; exit 1; }
tarball=$(ls Quorvane_*.tar.gz)
args=(--as-cran --no-manual)
[[ "${QV_CHECK_TESTS:-1}" == "0" ]] && args+=(--no-tests)
export _R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=0
# The shared object's debugging information stripped on installation, as
# CRAN's check machines do: R's default -g makes nine tenths of it debugging
# information (3.6 of 4.0 MB here), which would put the installed size past
# the check's 5 MB note.  Its symbol table stays (the compiled-code check
# reads it).
export _R_SHLIB_STRIP_=true R_STRIP_SHARED_LIB="strip --strip-debug"
status=0
R CMD check "${args[@]}" "$tarball" 2>&1 | tee check.log || status=1
Rscript "$root/tools/check-log.R" Quorvane.Rcheck/00check.log || status=1
exit $status
