# make help lists every target and variable. In short:
# make run: install what is missing, build, start the program.
# make test: install what is missing, build, run the whole suite.
# make bench: install what is missing, build the benchmarks in release mode, print one table.
# make install: the program for the user who runs it, under PREFIX (default ~/.local).
# make uninstall: removes exactly what make install put under PREFIX.
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_FLAGS ?=
CTEST_FLAGS ?=
# Both reach their recipe's shell as typed, through the environment (under names that the
# test wrapper keeps from the tests), and the shell splits them as it splits a command line:
# make would take a $ in them for one of its own variables, as in
# CTEST_FLAGS="-R '^e2e\.PreviewThroughAlsa$$'".
unexport CMAKE_FLAGS CTEST_FLAGS
export borv_cmake_flags := $(value CMAKE_FLAGS)
export borv_ctest_flags := $(value CTEST_FLAGS)

.PHONY: all help deps configure build run test desktop-session-test bench fuzz format tidy \
  check-shell clean install-configure install uninstall soak

all: build

help:
	@echo 'Targets:'
	@echo '  make                       the same as make build'
	@echo '  make deps                  install the Debian packages dpkg reports missing (scripts/install-deps)'
	@echo '  make configure             deps, then CMake (Ninja) into BUILD'
	@echo '  make build                 configure, then build the program, the tests and the benchmarks'
	@echo '  make run                   build, then start the program (needs a display)'
	@echo '  make test                  build, then the whole suite through CTest; then each skip and why'
	@echo '  make desktop-session-test  make test from inside a desktop session (scripts/desktop-session-test)'
	@echo '  make bench                 the benchmarks in release mode (build-release/), one table'
	@echo '  make fuzz                  the libFuzzer targets (build-fuzz/), FUZZ_SECONDS each'
	@echo '  make soak                  the sound-server rows beside 2 x CPUs busy loops, SOAK_ROUNDS rounds:'
	@echo '                             how many ran short and by how much (not part of make test)'
	@echo '  make format                rewrite the C and C++ sources as .clang-format has them'
	@echo '  make tidy                  clang-tidy over the program'"'"'s own sources'
	@echo '  make check-shell           shellcheck and pyflakes over the tracked scripts'
	@echo '  make clean                 remove BUILD and every build-* folder'
	@echo '  make install               the program for you, under PREFIX (default ~/.local)'
	@echo '  make uninstall             remove exactly what make install put under PREFIX'
	@echo 'Variables (make test JOBS=4 ...):'
	@echo '  BUILD=build                the build folder'
	@echo '  JOBS=<CPUs>                parallel jobs of the build and of CTest (default: nproc)'
	@echo '  CMAKE_FLAGS=               more options for CMake, e.g. -DCMAKE_BUILD_TYPE=Release (or Debug,'
	@echo '                             MinSizeRel); warnings are errors here, -DBORV_WERROR=OFF keeps them warnings'
	@echo '  CTEST_FLAGS=               more options for CTest, e.g. one test or one label:'
	@echo '                               make test CTEST_FLAGS="-R '"'"'^e2e\.PreviewThroughAlsa$$'"'"'"'
	@echo '                               make test CTEST_FLAGS="-L e2e"     (labels: tests/README.md)'
	@echo '  PREFIX=~/.local            where make install and make uninstall work'
	@echo '  INSTALL_BUILD=build-install  make install'"'"'s own build folder (optimised, only the program)'
	@echo '  FUZZ_SECONDS=60            how long make fuzz runs each target'
	@echo '  SOAK_ROUNDS=10             how many rounds make soak runs'
	@echo 'In the environment:'
	@echo '  BORV_KEEP_FAILED=1         keep a failed test'"'"'s files (its folder, the program'"'"'s stderr, the'
	@echo '                             capture) and say where; make test BORV_KEEP_FAILED=1 ... works too'
	@echo '  BORV_DISPLAYS=99-199       the X display numbers scripts/run-xvfb may take'
	@echo '  BORV_APT_LOCK_WAIT=600     how long scripts/install-deps waits for another apt'"'"'s locks (seconds)'

deps:
	@scripts/install-deps

# Warnings are errors in this build, the project's own check; CMAKE_FLAGS=-DBORV_WERROR=OFF
# keeps them warnings (with a compiler other than Debian 12's, say).
configure: deps
	@eval "set -- $$borv_cmake_flags"; \
	  cmake -S . -B $(BUILD) -G Ninja -Wno-dev -DBORV_WERROR=ON "$$@" >/dev/null

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -z "$$DISPLAY" ] && [ -z "$$WAYLAND_DISPLAY" ]; then \
	  echo "make run: no display here; try 'xvfb-run make run'"; exit 1; fi
	@$(BUILD)/bin/borvwaved

# CTest's summary names the skipped tests; scripts/test-skips adds why each skipped.
test: build
	@status=0; eval "set -- $$borv_ctest_flags"; \
	  ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) "$$@" || status=$$?; \
	  scripts/test-skips $(BUILD); exit $$status

# Only the program is built, optimised, in a build folder of its own, so that what is
# installed does not depend on BUILD's type or sanitizers; the installer strips it as it
# copies, and its debug information stays in INSTALL_BUILD. PREFIX (default ~/.local, not the
# build's cache) reaches the installer exactly as given, through the environment: make
# expands no $ in it (exporting PREFIX itself to a recipe would expand it, a $(shell ...)
# included) and no shell reads it as code.
INSTALL_BUILD ?= build-install
unexport PREFIX
install uninstall: export BORV_PREFIX := $(value PREFIX)
borv_prefix = $(if $(filter command% environment% override,$(origin PREFIX)),"$$BORV_PREFIX")
install-configure: deps
	@cmake -S . -B $(INSTALL_BUILD) -G Ninja -Wno-dev -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

install: install-configure
	@cmake --build $(INSTALL_BUILD) -j $(JOBS) --target borvwaved
	@desktop/installer.py install $(INSTALL_BUILD)/bin/borvwaved $(borv_prefix)

uninstall:
	@desktop/installer.py uninstall $(borv_prefix)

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

# The tests that play through the private sound servers, round after round beside twice the
# CPUs in busy loops (scripts/soak-servers): how many ran short and by how much.
SOAK_ROUNDS ?= 10
soak: build
	@scripts/soak-servers $(BUILD) --rounds $(SOAK_ROUNDS)

# The same suite from inside a desktop session: an X display with a window manager, a session
# bus, the user's PulseAudio and then PipeWire, a Japanese locale. make is named through a
# variable of its own: a line naming $(MAKE) runs even under make -n, and this one is no
# sub-make but a whole desktop session.
make_program := $(MAKE)
desktop-session-test: deps
	@scripts/desktop-session-test both $(make_program) --no-print-directory test BUILD=$(BUILD) \
	  JOBS=$(JOBS) CMAKE_FLAGS="$$borv_cmake_flags" CTEST_FLAGS="$$borv_ctest_flags"

clean:
	rm -rf $(BUILD) build-*

# Rewrites every tracked C and C++ source as .clang-format has it (CI checks the same).
format:
	@scripts/check-format --fix

# shellcheck and pyflakes over every tracked script (CI runs it).
check-shell: deps
	@scripts/check-shell

# .clang-tidy's checks over the program's own sources as this build compiles them (CI runs it).
tidy: build
	@scripts/check-tidy $(BUILD)
