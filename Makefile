# The few commands the README names.  Each installs what it needs first.
#   make test    every test (native under sanitizers, then R through .C())
#   make demo    a real fit, printed
#   make bench   the benchmarks
# The package is installed into build/rlib, a library private to this tree.

RLIB := $(CURDIR)/build/rlib
export R_LIBS := $(RLIB)

.PHONY: setup install test native demo bench check clean

setup:
	@tools/setup.sh

install: setup
	@mkdir -p $(RLIB)
	R CMD INSTALL --no-test-load -l $(RLIB) . >build/install.log 2>&1 || (cat build/install.log; exit 1)

test: install
	@tools/test.sh

native: setup
	cmake -S . -B build/native -DQV_SANITIZE=ON -DCMAKE_BUILD_TYPE=Debug
	cmake --build build/native -j
	cd build/native && ctest --output-on-failure

demo: install
	Rscript inst/demo/melanoma.R

bench: install
	cmake -S . -B build/bench -DQV_BENCH=ON -DQV_TESTS=OFF -DCMAKE_BUILD_TYPE=Release
	cmake --build build/bench -j
	build/bench/quorvane_bench

check: setup
	cd build && R CMD build .. && R CMD check --no-manual Quorvane_*.tar.gz

clean:
	rm -rf build src/*.o src/*/*.o src/*.so
