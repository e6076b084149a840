# Two commands on a fresh Debian machine: `make` installs what is missing,
# configures and builds; `make check` runs every test.
BUILD          ?= build
SANITIZE_BUILD ?= build-sanitize
DEBIAN_PACKAGES = cmake ninja-build clang lld zlib1g-dev libzstd-dev libgtest-dev python3 \
                  strace $(LINK_TEST_PACKAGES)
# The write and link tests run the ARM programs they make under qemu-arm
# against the armhf C library, and check facts of what no machine here can
# run with llvm-readelf and llvm-objdump; some also link with ld.lld.
LINK_TEST_PACKAGES = qemu-user libc6-dev-armhf-cross libgcc-12-dev-armhf-cross \
                  libstdc++-12-dev-armhf-cross llvm lld
# The fuzz targets need clang with libFuzzer; the benchmarks need the peers
# they are timed against, the cross libraries they read and hyperfine.
FUZZ_PACKAGES   = clang-14 libclang-rt-14-dev
BENCH_PACKAGES  = hyperfine llvm elfutils clang lld libc6-dev-armhf-cross \
                  libstdc++-12-dev-armhf-cross libnewlib-arm-none-eabi
STAMP           = $(BUILD)/.deps-installed
# Every build compiles with clang's integrated assembler and links with lld,
# CMake's own compiler checks included: the system assembler and linker are
# never run.
TOOLCHAIN       = -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/clang_lld.cmake

.PHONY: all deps build check check-sanitize bench fuzz clean

all: build

# Installs the Debian packages named in $(1) that are not installed yet.
define install_missing
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "installing:$$missing"; \
	  if [ "$$(id -u)" = 0 ]; then SUDO=; else SUDO=sudo; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y --no-install-recommends $$missing; \
	fi
endef

$(STAMP):
	$(call install_missing,$(DEBIAN_PACKAGES))
	@mkdir -p $(BUILD) && touch $@

deps: $(STAMP)

$(BUILD)/build.ninja: $(STAMP)
	cmake -S . -B $(BUILD) -G Ninja $(TOOLCHAIN) -DCMAKE_BUILD_TYPE=RelWithDebInfo

build: $(BUILD)/build.ninja
	cmake --build $(BUILD)

check: build
	cd $(BUILD) && ctest --output-on-failure -j$$(nproc)

$(SANITIZE_BUILD)/build.ninja: $(STAMP)
	cmake -S . -B $(SANITIZE_BUILD) -G Ninja $(TOOLCHAIN) -DCMAKE_BUILD_TYPE=Debug "-DCMAKE_CXX_FLAGS_DEBUG=-O1 -g1" -DOXL_SANITIZE=ON

check-sanitize: $(SANITIZE_BUILD)/build.ninja
	cmake --build $(SANITIZE_BUILD)
	# Every process start costs a sanitized program much more, so the
	# truncation sweep keeps to its representative fixtures and fewer cuts
	# here; `make check` runs it whole.
	cd $(SANITIZE_BUILD) && ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
	  TRUNCATION_SET=samples TRUNCATION_CUTS=50 ctest --output-on-failure -j$$(nproc)

bench: build
	$(call install_missing,$(BENCH_PACKAGES))
	bash bench/run.sh

fuzz: $(STAMP)
	$(call install_missing,$(FUZZ_PACKAGES))
	bash fuzz/run.sh

clean:
	rm -rf $(BUILD) $(SANITIZE_BUILD) build-fuzz
