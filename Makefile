# Front door. `make test` and `make demo` work on a fresh Debian 12 machine.
BUILD_TEST    ?= build/test
BUILD_RELEASE ?= build/release
JOBS          ?= $(shell nproc)
# The Debug build with the sanitizers that `make test` runs, and whose programs the Windows
# cross-system runs use.
CONFIGURE_TEST = cmake -S . -B $(BUILD_TEST) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKALONDRA_SANITIZE=ON -DKALONDRA_TESTS=ON \
  -DKALONDRA_WERROR=ON

.PHONY: format format-check deps deps-build deps-test deps-windows deps-fuzz test build package demo bench bench-build bench-links bench-typing fuzz fuzz-build fuzz-smoke windows windows-test windows-release windows-release-test clean

# What each job needs, by group (scripts/install-deps lists them): building alone takes no
# test tools, no PostgreSQL server, no wine or mingw and no clang.
deps:
	scripts/install-deps

deps-build:
	scripts/install-deps build

deps-test:
	scripts/install-deps build test postgres

deps-windows:
	scripts/install-deps build test postgres windows

deps-fuzz:
	scripts/install-deps build fuzz

# Debug build with AddressSanitizer and UndefinedBehaviorSanitizer; every suite through CTest.
# The sources as .clang-format lays them out (scripts/format); `make format` applies it.
format-check: deps-test
	scripts/format --check

format: deps-test
	scripts/format

test: deps-test
	$(CONFIGURE_TEST)
	cmake --build $(BUILD_TEST) -j $(JOBS)
	cd $(BUILD_TEST) && ctest --output-on-failure -j $(JOBS) --timeout 600

# The Release build of the packages, hardened as Debian builds its own (dpkg-buildflags with
# every hardening feature: stack protector, _FORTIFY_SOURCE, full RELRO with BIND_NOW, and PIE,
# which Debian's GCC makes by default), plus the stack clash and, on amd64, control-flow
# protection that Debian's later dpkg-buildflags add too (the programs get the instructions; the
# ELF note that turns it on needs a C library built with it, which Debian 12's is not, so
# `hardening-check --nocfprotection` is the check here). The flags are set on every configure,
# so an older $(BUILD_RELEASE) picks them up too; CMake's Release -O3 -DNDEBUG come after them.
HARDENING = DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get
HARDENING_MORE = -fstack-clash-protection \
  $(if $(filter amd64,$(shell dpkg --print-architecture 2>/dev/null)),-fcf-protection)
RELEASE_FLAGS = \
  "-DCMAKE_C_FLAGS=$$($(HARDENING) CPPFLAGS) $$($(HARDENING) CFLAGS) $(HARDENING_MORE)" \
  "-DCMAKE_CXX_FLAGS=$$($(HARDENING) CPPFLAGS) $$($(HARDENING) CXXFLAGS) $(HARDENING_MORE)" \
  "-DCMAKE_EXE_LINKER_FLAGS=$$($(HARDENING) LDFLAGS)" \
  "-DCMAKE_SHARED_LINKER_FLAGS=$$($(HARDENING) LDFLAGS)"

build: deps-build
	cmake -S . -B $(BUILD_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALONDRA_TESTS=OFF \
	  $(RELEASE_FLAGS)
	cmake --build $(BUILD_RELEASE) -j $(JOBS)

# Release build of the benchmarks, then one table of the figures that matter beside their aims
# (bench/summary.py: loopback at three rates, the relay, coding, the record layer, the three
# emulated links both ways, typing into a shared terminal and scrolling it on the three emulated
# uplinks, and the rendezvous server under load: floods, 10 000 devices held, look-ups and a
# lock-out attempt; about twenty minutes, or six with QUICK=1).
bench: bench-build
	/usr/bin/python3 bench/summary.py build/bench $(if $(QUICK),--quick)

bench-build: deps-test
	cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALONDRA_TESTS=OFF -DKALONDRA_BENCH=ON
	cmake --build build/bench -j $(JOBS)

# The end-to-end benchmark on the emulated links (bench/e2e/links.sh): three profiles, the
# host's uplink and the viewer's downlink, then loopback.
bench-links: bench-build
	bench/e2e/links.sh build/bench

# Typing into a shared terminal and scrolling it (bench/e2e/typing_bench.cpp): a desktop of its
# own on Xvfb, the three emulated uplinks, the JPEG offer and the VP9 one; about four minutes,
# or two with QUICK=1.
bench-typing: bench-build
	build/bench/bench/e2e/typing_bench $(if $(QUICK),--quick)

# The two Debian packages, kalondra and kalondra-server, from the Release build (CPack; the rules
# are in cmake/KalondraPackaging.cmake): $(BUILD_RELEASE)/kalondra_<version>_<arch>.deb and
# kalondra-server_<version>_<arch>.deb.
package: build
	cd $(BUILD_RELEASE) && cpack -G DEB

demo: build deps-test
	scripts/demo $(BUILD_RELEASE)

# Coverage-guided fuzzing (clang 16, libc++, libFuzzer with ASan and UBSan): every parser of
# peer bytes, each target run for FUZZ_SECONDS on its corpus in fuzz/corpus/<name>/ (new inputs
# go to build/fuzz/corpus/<name>/, crashes to build/fuzz/findings/). `make fuzz-smoke` is the
# short run CI does.
BUILD_FUZZ   ?= build/fuzz
FUZZ_SECONDS ?= 60

fuzz-build: deps-fuzz
	CC=clang-16 CXX=clang++-16 cmake -S . -B $(BUILD_FUZZ) -G Ninja -DCMAKE_BUILD_TYPE= -DKALONDRA_TESTS=OFF -DKALONDRA_FUZZ=ON
	cmake --build $(BUILD_FUZZ) -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	scripts/run-fuzz $(BUILD_FUZZ) $(FUZZ_SECONDS)

fuzz-smoke:
	$(MAKE) fuzz FUZZ_SECONDS=20

# Cross build for 64-bit Windows (mingw-w64, static): scripts/cross-deps builds the libraries
# once into a cache outside the clone and prints their prefix. `make windows-test` runs the
# Windows suites under wine (scripts/wine-run: one private wine prefix, its wineserver inside a
# private Xvfb), then the cross-system runs, which pit the Windows programs against the Linux
# ones of $(BUILD_TEST) (configured and built here as `make test` does, if needed).
BUILD_WINDOWS ?= build/windows

windows: deps-windows
	@prefix=$$(scripts/cross-deps) && \
	fresh=$$(grep -qxF "KALONDRA_CROSS_PREFIX:PATH=$$prefix" $(BUILD_WINDOWS)/CMakeCache.txt 2>/dev/null || \
	         echo --fresh) && \
	cmake $$fresh -S . -B $(BUILD_WINDOWS) -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKALONDRA_TESTS=ON \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DKALONDRA_CROSS_PREFIX=$$prefix \
	  "-DCMAKE_CROSSCOMPILING_EMULATOR=$(CURDIR)/scripts/wine-run;--ctest" \
	  -DKALONDRA_LINUX_BUILD=$(CURDIR)/$(BUILD_TEST)
	nice -n 19 cmake --build $(BUILD_WINDOWS) -j $(JOBS)

windows-test: export KALONDRA_WINEPREFIX = $(CURDIR)/$(BUILD_WINDOWS)/wine
windows-test: windows
	$(CONFIGURE_TEST)
	cmake --build $(BUILD_TEST) -j $(JOBS) --target kalondra kalondra-server cross_system_test
	scripts/wine-run --start
	cd $(BUILD_WINDOWS) && ctest --output-on-failure -j $(JOBS) --timeout 600; \
	  status=$$?; $(CURDIR)/scripts/wine-run --stop; exit $$status

# The Windows programs as they are handed out: a Release build (optimised, linked with -s, so
# without symbols or debug information) of kalondra.exe and kalondra-server.exe, and from it, in
# $(BUILD_WINDOWS_RELEASE)/package/, an installer made with NSIS (both programs, the licences, a
# Start-menu entry and an uninstaller; packaging/windows/kalondra.nsi) and a zip of the same
# files. `make windows-release-test` installs it silently under wine in a fresh prefix, runs the
# installed programs and uninstalls it again (tests/packaging/windows_installer_test.sh).
BUILD_WINDOWS_RELEASE ?= build/windows-release

windows-release: deps-windows
	@prefix=$$(scripts/cross-deps) && \
	fresh=$$(grep -qxF "KALONDRA_CROSS_PREFIX:PATH=$$prefix" $(BUILD_WINDOWS_RELEASE)/CMakeCache.txt 2>/dev/null || \
	         echo --fresh) && \
	cmake $$fresh -S . -B $(BUILD_WINDOWS_RELEASE) -G Ninja -DCMAKE_BUILD_TYPE=Release -DKALONDRA_TESTS=OFF \
	  -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/mingw-w64-x86_64.cmake -DKALONDRA_CROSS_PREFIX=$$prefix \
	  -DCMAKE_EXE_LINKER_FLAGS_RELEASE=-s
	nice -n 19 cmake --build $(BUILD_WINDOWS_RELEASE) -j $(JOBS) --target windows_package

windows-release-test: export KALONDRA_WINEPREFIX = $(CURDIR)/$(BUILD_WINDOWS_RELEASE)/wine
windows-release-test: windows-release
	scripts/wine-run --stop
	rm -rf $(KALONDRA_WINEPREFIX)
	scripts/wine-run --start
	tests/packaging/windows_installer_test.sh $(BUILD_WINDOWS_RELEASE)/package; \
	  status=$$?; scripts/wine-run --stop; exit $$status

clean:
	rm -rf build
