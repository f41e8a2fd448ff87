#!/usr/bin/env bash
# Installs, through apt-get, every Debian package that building, testing and
# running Quorvane needs and that the machine does not have yet.
#   tools/setup.sh            the packages for building, the tests, the demo and the vignette
#   tools/setup.sh EXTRA...   the same plus the named packages (benchmarks)
set -euo pipefail

pkgs=(
  g++ make cmake pkg-config
  r-base-dev r-mathlib liblapack-dev libblas-dev
  libgtest-dev libbenchmark-dev
  r-cran-testthat r-cran-survival r-cran-posterior r-cran-coda r-cran-mass
  r-cran-loo r-cran-future r-cran-future.apply r-cran-bayesplot r-cran-parallelly
  r-cran-knitr r-cran-rmarkdown pandoc r-cran-kmsurv
  r-cran-rstantools r-cran-generics r-cran-ggplot2 r-cran-tibble r-cran-ggfortify
  r-cran-relsurv r-cran-popepi
)
pkgs+=("$@")

missing=()
for p in "${pkgs[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [[ $(id -u) -eq 0 ]] || sudo="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
