# `make run` and `make test`: thin wrappers over the setup script, CMake and CTest.
# ARCH=arm64 or ARCH=armhf builds for that architecture with Debian's cross compiler
# (cmake/ARCH.cmake), in build-ARCH, and runs what it built under qemu-user; the default
# is this machine's own architecture.
HOST_ARCH := $(shell dpkg --print-architecture)
ARCH ?= $(HOST_ARCH)
ifeq ($(ARCH),$(HOST_ARCH))
BUILD ?= build
CROSS_FLAGS :=
else
BUILD ?= build-$(ARCH)
CROSS_FLAGS := -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/$(ARCH).cmake
endif
CMAKE_FLAGS ?=
JOBS ?= 2
# More for CTest, e.g. CTEST_ARGS='-R e2e.test_cli' for one module.
CTEST_ARGS ?=

.PHONY: all setup build run test clean bench soak soak-build soak-run test-fresh-root fresh-root

all: build

setup:
	@bash scripts/setup.sh --arch $(ARCH)

build: setup
	cmake -S . -B $(BUILD) -DTAVRIN_PYTHON=$$(bash scripts/python.sh) $(CROSS_FLAGS) $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	$(if $(CROSS_FLAGS),bash scripts/binfmt-ns.sh $(ARCH)) bash scripts/run-local.sh $(abspath $(BUILD))

# The cases skipped here, with their reasons, follow CTest's summary.
test: build
	cd $(BUILD) && status=0 && ctest --output-on-failure -j$(JOBS) $(CTEST_ARGS) || status=$$?; \
	  grep -h '\.\.\. skipped ' Testing/Temporary/LastTest.log | sed 's/^/skipped: /'; exit $$status

clean:
	rm -rf $(BUILD)

# The Debian package for SUITE (bookworm or trixie; default this machine's release) and
# ARCH in dist/, built in a clean root of that release (packaging/build-deb.sh); its checks
# with that release's tools (lintian, contents, Depends, 32-bit time calls, the unit's
# exposure); its install, a run of the system unit, remove and purge in a fresh root of
# that release and architecture (root only); the upgrade of a Debian 12 root that runs the
# bookworm build to Debian 13 and the trixie build (both built first); and a second build
# from a clone elsewhere, compared byte for byte.
SUITE ?= $(shell . /etc/os-release && echo $$VERSION_CODENAME)
.PHONY: deb deb-check deb-install-test deb-release-upgrade-test deb-reproducible
deb:
	@bash packaging/build-deb.sh --suite $(SUITE) $(ARCH)

deb-check: deb
	@bash packaging/check-deb.sh --suite $(SUITE) $(ARCH)

deb-install-test: deb
	@bash packaging/install-test.sh --suite $(SUITE) $(ARCH)

deb-release-upgrade-test:
	@$(MAKE) --no-print-directory deb SUITE=bookworm
	@$(MAKE) --no-print-directory deb SUITE=trixie
	@bash packaging/install-test.sh --upgrade $(ARCH)

deb-reproducible: deb
	@bash packaging/check-reproducible.sh --suite $(SUITE) $(ARCH)

# The repository's keyring package, dist/tavrinnode-archive-keyring_<version>_all.deb
# (packaging/keyring/): the public keys of packaging/keyring/keys/ or KEYRING_KEYS, and the
# source for REPO_URL. `make repo REPO=DIR` adds dist/'s packages to the signed apt
# repository at DIR, keeping every version (packaging/repo/make-repo.sh; REPO_SIGNING_KEY
# names the key); repo-test installs, upgrades and refuses from one in a fresh Debian root
# booted by systemd, or with ARCH=arm64 or armhf installs from one under qemu (root only).
.PHONY: keyring repo repo-test
keyring:
	@bash packaging/keyring/build-keyring.sh

repo:
	@bash packaging/repo/make-repo.sh "$(REPO)"

repo-test:
	@bash packaging/repo/repo-test.sh $(if $(CROSS_FLAGS),--arch $(ARCH))

# The upgrade table (packaging/upgrade-test.sh: the earlier version's package and the next
# one built beside this one, each installed over the other unattended in a root booted by
# systemd), then piuparts on this package and its upgrade from that earlier one (root only).
.PHONY: deb-upgrade-test
deb-upgrade-test: deb
	@bash packaging/upgrade-test.sh --build
	@bash packaging/upgrade-test.sh
	@read -r old next release _ <build-upgrade/built && bash packaging/piuparts-test.sh "$$old" "$$release"

# The container image for ARCH, FROM scratch, made from that architecture's Debian 13
# package (make deb SUITE=trixie) with Debian 13's libraries, loader and CA bundle
# (packaging/image/): localhost/tavrinnode:<version>-ARCH, and localhost/tavrinnode:<version>
# for this machine's own architecture. image-all makes the four (amd64, arm64, armhf,
# riscv64) and a manifest list of them under that name; image-reproducible builds it again
# from a clone elsewhere, into a store of its own, and compares the two; image-test runs it
# as users do (root only; a foreign one under qemu-user).
IMAGE_ARCHES := amd64 arm64 armhf riscv64
.PHONY: image image-all image-reproducible image-test
image:
	@$(MAKE) --no-print-directory deb SUITE=trixie ARCH=$(ARCH)
	@bash packaging/image/build-image.sh $(ARCH)

image-all:
	@for a in $(IMAGE_ARCHES); do $(MAKE) --no-print-directory image ARCH=$$a || exit 1; done
	@bash packaging/image/make-manifest.sh

image-reproducible: image
	@bash packaging/check-reproducible.sh $(ARCH) --image

image-test: image $(if $(CROSS_FLAGS),,build)
	@BUILD=$(BUILD) bash packaging/image/test-image.sh $(ARCH)

# The files of a release in dist/release/<version>/ (packaging/release.sh): every package,
# the images, the source tarball, SHA256SUMS and its signature with the releaser's key
# (RELEASE_SIGNING_KEY=FILE or a fingerprint in GNUPGHOME). release-reproducible makes them
# twice, in two clones, and compares the SHA256SUMS (root only; long).
.PHONY: release release-reproducible
release:
	@bash packaging/release.sh

release-reproducible:
	@bash packaging/check-release-reproducible.sh

# The side-by-side benchmark: an optimised node against nginx, the floor and the curl tool.
# BENCH_ARGS go to bench/bench.py, e.g. BENCH_ARGS=--matrix for the answer matrix alone.
bench: setup
	@bash bench/setup.sh
	cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release
	cmake --build build-bench -j$(JOBS) --target tavrinnode bench_floor bench_empty bench_empty_linked bench_metrics bench_roots_check
	$$(test -x /usr/bin/python3 && echo /usr/bin/python3 || echo python3) bench/bench.py --build build-bench $(BENCH_ARGS)

# The soak: thousands of cycles of a node built with a short period against relays that
# misbehave in ordinary ways (tests/soak/). SOAK_ARGS=--valgrind runs the node under memcheck.
SOAK_BUILD ?= build-soak
SOAK_CYCLES ?= 3000
SOAK_PERIOD_MS ?= 100
SOAK_ARGS ?=
SOAK_WORK ?= $(SOAK_BUILD)/soak-run
SOAK = $$(bash scripts/python.sh) tests/soak/soak.py --node $(SOAK_BUILD)/cmd/tavrinnode/tavrinnode --period-ms $(SOAK_PERIOD_MS) --cycles $(SOAK_CYCLES) --work $(SOAK_WORK) $(SOAK_ARGS)
soak-build: setup
	cmake -S . -B $(SOAK_BUILD) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVRIN_TEST_PERIOD_MS=$(SOAK_PERIOD_MS) -DTAVRIN_PYTHON=$$(bash scripts/python.sh)
	cmake --build $(SOAK_BUILD) -j$(JOBS) --target tavrinnode

soak: soak-build
	$(SOAK)

# The soak of the node `make soak-build` made, without building: two of them may run at
# once, each in a SOAK_WORK of its own.
soak-run:
	$(SOAK)

# make test and make run in a fresh Debian root, as on a new machine (root only):
# SUITE=bookworm (Debian 12, the default) or SUITE=trixie (Debian 13), each in a
# ROOT_DIR of its own. CHECKOUT=HEAD tests the last commit instead of the working tree.
# SUITE's own default above is this machine's release, for its packages; a fresh root is
# Debian 12's unless SUITE is given.
ROOT_SUITE := $(if $(filter command line environment,$(origin SUITE)),$(SUITE),bookworm)
ROOT_DIR ?= build-root/debian$(if $(filter-out bookworm,$(ROOT_SUITE)),-$(ROOT_SUITE))
# The root alone, made once and kept (tests/debian-root/make-root.sh).
fresh-root:
	bash tests/debian-root/make-root.sh --suite $(ROOT_SUITE) $(ROOT_DIR)
test-fresh-root: fresh-root
	bash tests/debian-root/test-checkout.sh $(ROOT_DIR)
