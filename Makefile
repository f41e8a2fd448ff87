# The few commands the README names.  Each installs what it needs first.
#   make test    every test (native under sanitizers, then R through .C())
#   make check   R CMD check --as-cran on the built tarball (QV_CHECK_TESTS=0: without the test suite)
#   make demo    a real fit, printed, and build/melanoma-survival.png
#   make bench   the benchmarks (results as CSV files in BENCH_DIR, default build/bench; see bench/README.md)
#   make bench-ess  effective samples per second, ptcure() next to the peer Stan program
#   make bench-registry  a simulated registry of 10^6 patients (and 10^7): cells, 4 chains on 4 processes, memory
#   make fuzz    every libFuzzer target for FUZZ_SECONDS seconds (default 60)
#   make tsan    the native tests under ThreadSanitizer
#   make valgrind  the R tests under valgrind's memcheck
#   make sanitize-r  the R tests against the package built with ASan and UBSan (part of make test)
#   make longrun   10^6 sampler iterations: peak memory and reproducibility
#   make check-real  fits of nine real data sets with the defaults, each trustworthy or stopped with a message
#   make coverage  coverage of the posterior intervals on simulated data of known truth
#   make stan-compare  the default fit against the peer Stan program on the same posterior
# The package is installed into build/rlib, a library private to this tree.

RLIB := $(CURDIR)/build/rlib
export R_LIBS := $(RLIB)

# Extra Debian packages of the tool-driven checks.
FUZZ_PKGS := clang libclang-rt-14-dev
VALGRIND_PKGS := valgrind
BENCH_ESS_PKGS := r-cran-rstan
CHECK_REAL_PKGS := r-cran-kmsurv
# qpdf, HTML Tidy and checkbashisms for R CMD check --as-cran.
CHECK_PKGS := qpdf tidy devscripts
FUZZ_SECONDS ?= 60
# Where the benchmarks write their results (one CSV file per script or program;
# Rscript bench/compare.R OLD NEW prints two runs side by side).
BENCH_DIR ?= $(CURDIR)/build/bench
export QV_BENCH_DIR := $(abspath $(BENCH_DIR))

.PHONY: setup install test native demo bench bench-ess bench-registry check clean fuzz tsan valgrind sanitize-r longrun check-real coverage stan-compare

setup:
	@tools/setup.sh

install: setup
	@mkdir -p $(RLIB)
	R CMD INSTALL --no-test-load -l $(RLIB) . >build/install.log 2>&1 || (cat build/install.log; exit 1)

test: install
	@tools/setup.sh $(FUZZ_PKGS) $(VALGRIND_PKGS)
	@tools/test.sh

native: setup
	cmake -S . -B build/native -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/native -j
	cd build/native && ctest --output-on-failure

demo: install
	QV_DEMO_DIR=$(CURDIR)/build Rscript demo/melanoma.R

bench: install
	cmake -S . -B build/bench -DQV_BENCH=ON -DQV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j
	@mkdir -p $(QV_BENCH_DIR)
	QV_BENCH_COMMIT=$$(git rev-parse --short HEAD 2>/dev/null) build/bench/quorvane_bench \
	  --benchmark_out=$(QV_BENCH_DIR)/quorvane_bench.gbench.csv --benchmark_out_format=csv
	QV_BENCH_COMMIT=$$(git rev-parse --short HEAD 2>/dev/null) build/bench/quorvane_bench_nuts
	@bash -o pipefail -c "Rscript bench/fit.R 2>&1 | grep --line-buffered -av 'iterations remaining\|^  [[:cntrl:]]*$$'"
	@bash -o pipefail -c "Rscript bench/model.R 2>&1 | grep --line-buffered -av 'iterations remaining\|^  [[:cntrl:]]*$$'"

# Its settings are environment variables, listed at the top of bench/ess.R.
# The sampler's progress lines are left out of the report.
bench-ess: install
	@tools/setup.sh $(BENCH_ESS_PKGS)
	@bash -o pipefail -c "Rscript bench/ess.R 2>&1 | grep --line-buffered -av 'iterations remaining\|^  [[:cntrl:]]*$$'"

# Its settings are environment variables, listed at the top of bench/registry.R.
bench-registry: install
	@bash -o pipefail -c "Rscript bench/registry.R 2>&1 | grep --line-buffered -av 'iterations remaining\|^  [[:cntrl:]]*$$'"

fuzz:
	@tools/setup.sh $(FUZZ_PKGS)
	@tools/fuzz.sh $(FUZZ_SECONDS)

tsan:
	@tools/setup.sh $(FUZZ_PKGS)
	CC=clang CXX=clang++ cmake -S . -B build/tsan -DQV_TSAN=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build build/tsan -j
	cd build/tsan && ctest --output-on-failure

valgrind: install
	@tools/setup.sh $(VALGRIND_PKGS)
	@tools/valgrind.sh

sanitize-r: setup
	@tools/sanitize-r.sh

longrun: install
	@tools/longrun.sh

# Its settings are environment variables, listed at the top of tools/check-real.R.
check-real: install
	@tools/setup.sh $(CHECK_REAL_PKGS)
	@bash -o pipefail -c "Rscript tools/check-real.R 2>&1 | grep --line-buffered -av 'iterations remaining\|^  [[:cntrl:]]*$$'"

# Its settings are environment variables, listed at the top of bench/coverage.R.
coverage: install
	@bash -o pipefail -c "Rscript bench/coverage.R 2>&1 | grep --line-buffered -av 'iterations remaining\|^  [[:cntrl:]]*$$'"

# Its settings are environment variables, listed at the top of bench/stan-compare.R.
stan-compare: install
	@tools/setup.sh $(BENCH_ESS_PKGS)
	@bash -o pipefail -c "Rscript bench/stan-compare.R 2>&1 | grep --line-buffered -av 'iterations remaining\|^  [[:cntrl:]]*$$'"

check: setup
	@tools/setup.sh $(CHECK_PKGS)
	@tools/check.sh

clean:
	rm -rf build src/*.o src/*/*.o src/*.so
