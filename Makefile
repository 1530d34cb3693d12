# The two entry points of a fresh machine: `make run` and `make test`.
SHELL := /bin/bash
JOBS ?= $(shell nproc)

RUN_PACKAGES  := nlohmann-json3-dev
TEST_PACKAGES := $(RUN_PACKAGES) libsimpleini-dev libicu-dev clang libclang-rt-14-dev g++-mingw-w64-i686 wine wine32:i386 gcc-multilib osslsigncode openssl acl \
                 prometheus prometheus-node-exporter
BENCH_PACKAGES := $(RUN_PACKAGES) libsimpleini-dev libicu-dev

.PHONY: run test bench fleet dist clean

# The simulated client plays the built-in scenario ("a typical road") and
# shows the log and the status file the extension wrote; the report tool
# (kolvane1-report) is built with them. The benchmarks, which the native
# preset builds for the suite, are left out: their libraries are test packages.
run:
	@scripts/ensure-packages.sh $(RUN_PACKAGES)
	@cmake --preset native -DKOLVANE1_BENCH=OFF >/dev/null
	@cmake --build build/native -j$(JOBS) --target ostracl kolvane1 kolvane1-report >build/build-run.log 2>&1 || { tail -n 40 build/build-run.log; exit 1; }
	build/native/bin/ostracl --workdir build/run

# Every test: native (plain, ASan+UBSan, TSan), fuzz targets, Windows under Wine.
test:
	@scripts/ensure-packages.sh $(TEST_PACKAGES)
	@JOBS=$(JOBS) scripts/test-all.sh

# Benchmarks (Release build); prints medians and ratios.
bench:
	@scripts/ensure-packages.sh $(BENCH_PACKAGES)
	@cmake --preset native-release >/dev/null
	@cmake --build build/native-release -j$(JOBS)
	@cmake --preset win32 >/dev/null
	@cmake --build build/win32 -j$(JOBS) --target bench_wine_writer kolvane1-report
	python3 bench/report.py build/native-release/bin
	WINEDEBUG=-all WINEPREFIX=$(CURDIR)/build/win32/wineprefix wine build/win32/bin/bench_wine_writer.exe 'Z:$(CURDIR)/build/win32/bench-wine'

# The fleet simulator at a size that takes a few minutes: every client
# session the real extension in a process of its own, collected weekly,
# reported and held against the truth (docs/fleet.md). Writes
# build/fleet/fleet.html and build/fleet/summary.json.
FLEET_DESKTOPS ?= 2000
FLEET_WEEKS ?= 13
FLEET_SEED ?= 1
FLEET_TWINS ?= 20
FLEET_PACKAGES := $(RUN_PACKAGES) g++-mingw-w64-i686 wine wine32:i386
fleet:
	@scripts/ensure-packages.sh $(FLEET_PACKAGES)
	@mkdir -p build
	@cmake --preset native >/dev/null
	@cmake --build build/native -j$(JOBS) --target kolvane1-fleet-session kolvane1 kolvane1-report >build/build-fleet.log 2>&1 || { tail -n 40 build/build-fleet.log; exit 1; }
	@cmake --preset win32 >/dev/null
	@cmake --build build/win32 -j$(JOBS) --target kolvane1-fleet-session kolvane1 >>build/build-fleet.log 2>&1 || { tail -n 40 build/build-fleet.log; exit 1; }
	@test -f build/win32/wineprefix/system.reg || { WINEDEBUG=-all WINEPREFIX=$(CURDIR)/build/win32/wineprefix wineboot -i && WINEPREFIX=$(CURDIR)/build/win32/wineprefix wineserver -w; } >build/wineboot-fleet.log 2>&1
	python3 sim/fleet/fleet.py --bin build/native/bin --out build/fleet --desktops $(FLEET_DESKTOPS) --weeks $(FLEET_WEEKS) --seed $(FLEET_SEED) --jobs $(JOBS) --twins $(FLEET_TWINS) --win-bin build/win32/bin --wine-prefix build/win32/wineprefix

# The release: build/dist/kolvane1-<version>-win32.zip (the desktops'),
# kolvane1-report-<version>-win32.zip (the collectors') and SHA256SUMS over
# both (docs/releasing.md). Signed when the environment names a certificate
# (KOLVANE1_SIGN_PKCS12 or KOLVANE1_SIGN_CERT + KOLVANE1_SIGN_KEY, with
# KOLVANE1_SIGN_PASSWORD_FILE); unsigned otherwise, and it says so.
DIST_PACKAGES := $(RUN_PACKAGES) g++-mingw-w64-i686 osslsigncode
dist:
	@scripts/ensure-packages.sh $(DIST_PACKAGES)
	@cmake --preset win32 >/dev/null
	@cmake --build build/win32 -j$(JOBS) >build/build-dist.log 2>&1 || { tail -n 40 build/build-dist.log; exit 1; }
	@python3 packaging/make_dist.py --manifest build/win32/packaging/dist.json --out build/dist

clean:
	rm -rf build
