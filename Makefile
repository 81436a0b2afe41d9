# make run: install what is missing, build, start the program.
# make test: install what is missing, build, run the whole suite.
# make bench: install what is missing, build the benchmarks in release mode, print one table.
# make install: the program for the user who runs it, under PREFIX (default ~/.local).
# make uninstall: removes exactly what make install put under PREFIX.
BUILD ?= build
PREFIX ?= $(HOME)/.local
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=

.PHONY: all deps configure build run test bench fuzz format tidy clean install uninstall

all: build

deps:
	@scripts/install-deps

configure: deps
	@cmake -S . -B $(BUILD) -G Ninja -Wno-dev $(CMAKE_FLAGS) >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display here; try 'xvfb-run make run'"; exit 1; fi
	@$(BUILD)/bin/borvwaved

# CTest's summary names the skipped tests; scripts/test-skips adds why each skipped.
test: build
	@status=0; ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) $(CTEST_FLAGS) || status=$$?; \
	  scripts/test-skips $(BUILD); exit $$status

# Only the program is built. The prefix is given here, not taken from the build's cache,
# so that it is always the home of the user who runs make.
install: configure
	@cmake --build $(BUILD) -j $(JOBS) --target borvwaved
	@cmake --install $(BUILD) --prefix "$(PREFIX)"
	@case ":$$PATH:" in *":$(PREFIX)/bin:"*) ;; \
	  *) echo "make install: $(PREFIX)/bin is not on PATH; the menu entry works regardless";; esac

uninstall:
	@scripts/uninstall "$(PREFIX)"

# Its own build folder, so that the normal build keeps its type; only the benchmarks are built.
# Only the table goes to standard output.
bench: deps
	@cmake -S . -B build-release -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=Release -DBORV_BENCH=ON >/dev/null
	@cmake --build build-release -j $(JOBS) --target benchmarks >&2
	@scripts/bench-table build-release

# Builds the fuzzers (only they, not the suite) with clang and sanitizers and runs each for
# FUZZ_SECONDS over a copy of its seed corpus (findings land in build-fuzz/findings).
FUZZ_SECONDS ?= 60
fuzz: deps
	@cmake -S . -B build-fuzz -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DBORV_SANITIZE=address,undefined \
	  -DBORV_FUZZ=ON -DBORV_BENCH=OFF >/dev/null
	@cmake --build build-fuzz -j $(JOBS) --target fuzzers
	@scripts/run-fuzzers build-fuzz $(FUZZ_SECONDS)

clean:
	rm -rf $(BUILD) build-*

# Rewrites every tracked C and C++ source as .clang-format has it (CI checks the same).
format:
	@scripts/check-format --fix

# .clang-tidy's checks over the program's own sources as this build compiles them (CI runs it).
tidy: build
	@scripts/check-tidy $(BUILD)
