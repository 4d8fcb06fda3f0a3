# Entry points for developers; see README.md. Every target installs what it needs first
# (scripts/install-deps), unless ORVEL_DEPS_CHECKED=1 says the caller has just done so: then
# one run (scripts/test, scripts/demo, .ci/run) checks packages and tries npm only once.
BUILD      ?= build
JOBS       ?= $(shell nproc)
CMAKE_GEN  := -G Ninja
CTEST_ARGS ?=

ARCH       ?=

.PHONY: deps deps-build configure build test test-asan test-tsan run bench fuzz format \
	format-check clean deb

# What building and testing need (scripts/install-deps test), and what building alone needs.
deps:
	@if [ "$$ORVEL_DEPS_CHECKED" != 1 ]; then bash scripts/install-deps test; fi

deps-build:
	@if [ "$$ORVEL_DEPS_CHECKED" != 1 ]; then bash scripts/install-deps build; fi

# A developer's build: the programs, the tests and the benchmarks; warnings are errors.
configure: deps
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_TESTS=ON \
	  -DORVEL_BENCH=ON -DORVEL_DEMO=ON

# The programs alone, as on a drone: only the build's packages, and warnings stay warnings (a
# newer compiler on a board may warn about code that is fine).
build: deps-build
	cmake -S . -B $(BUILD) $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVEL_TESTS=OFF \
	  -DORVEL_BENCH=OFF -DORVEL_DEMO=OFF
	cmake --build $(BUILD) -j $(JOBS)

test: configure
	cmake --build $(BUILD) -j $(JOBS)
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The Debian package for this machine, or cross-built: make deb ARCH=arm64 (see README.md).
deb:
	@bash scripts/build-deb $(ARCH)

# The same tests built with AddressSanitizer and UBSan.
test-asan: deps
	cmake -S . -B build-asan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVEL_BENCH=OFF \
	  -DORVEL_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
	cd build-asan && ctest --output-on-failure -j $(JOBS) $(CTEST_ARGS)

# The tests that start threads, built with ThreadSanitizer: the integration tier and the unit
# tests, several of which start worker threads against fakes (key fetch, name look-up, camera,
# log uploader).
test-tsan: deps
	cmake -S . -B build-tsan $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug -DORVEL_BENCH=OFF \
	  -DORVEL_SANITIZE=thread
	cmake --build build-tsan -j $(JOBS)
	cd build-tsan && ctest --output-on-failure -j $(JOBS) -L 'unit|integration' $(CTEST_ARGS)

# Runs the agent with the environment as given (EDGE_* variables, see README.md).
run: build
	@if [ -x $(BUILD)/bridge/orvel-edge-bridge ]; then exec $(BUILD)/bridge/orvel-edge-bridge; \
	 else echo "the agent program is not built yet"; exit 1; fi

bench: deps
	cmake -S . -B build-bench $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Release -DORVEL_TESTS=ON
	cmake --build build-bench -j $(JOBS)
	@for b in build-bench/bench/*_bench; do \
	  echo "== $$b"; \
	  case "$$(basename $$b)" in \
	    relay_bench|command_bench|log_relay_bench|loop_bench) $$b build-bench/bridge/orvel-edge-bridge ;; \
	    log_download_bench) $$b build-bench/sim/orvel-edge-sim ;; \
	    *) $$b ;; \
	  esac; \
	done
	@echo "== bench/params_sim.sh"; bench/params_sim.sh build-bench 5
	@echo "== build-bench/bench/camera_snap"; build-bench/bench/camera_snap 20
	@echo "== bench/camera_agent.py"; python3 bench/camera_agent.py build-bench
	@echo "== bench/log_upload_agent.sh"; bench/log_upload_agent.sh build-bench

# A simulated drone, the agent and a stand-in for the platform on 127.0.0.1 (about 45 s).
.PHONY: demo
demo: configure
	cmake --build $(BUILD) -j $(JOBS)
	@bash demo/run-demo.sh $(BUILD)

# libFuzzer targets, built with clang. Run one with: build-fuzz/fuzz/<name> -max_total_time=600
fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B build-fuzz $(CMAKE_GEN) -DCMAKE_BUILD_TYPE=Debug \
	  -DORVEL_FUZZ=ON -DORVEL_TESTS=OFF -DORVEL_BENCH=OFF -DORVEL_WERROR=ON
	# Only the fuzz targets: the libraries are built instrumented for them alone.
	cmake --build build-fuzz -j $(JOBS) --target mavlink_parser_fuzz

format: deps
	git ls-files '*.cc' '*.h' | xargs clang-format -i

format-check: deps
	git ls-files '*.cc' '*.h' | xargs clang-format --dry-run --Werror

clean:
	rm -rf build build-asan build-tsan build-bench build-fuzz build-deb
