# Cross-building on Debian for TAVRIN_ARCH, whose GNU triplet is TAVRIN_TRIPLET and whose
# emulator is TAVRIN_QEMU (all three set by the file that includes this one), with
# Debian's cross compiler (crossbuild-essential-<arch>) and the <arch> development packages,
# which Debian installs beside this machine's own (multiarch: /usr/lib/<triplet>).
# scripts/setup.sh installs both: `make build ARCH=<arch>` names the packages.
#
# What is built runs here under qemu-user (qemu-user-static): CTest runs the unit tests
# through it, and the end-to-end tests run the binaries through it too (tests/emulated.sh).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TAVRIN_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TAVRIN_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${TAVRIN_TRIPLET})
# pkg-config:<arch> reads the target's .pc files, never this machine's.
set(PKG_CONFIG_EXECUTABLE ${TAVRIN_TRIPLET}-pkg-config CACHE FILEPATH "pkg-config for the target")
# Programs (python3, the tools) are this machine's; libraries and headers only the target's.
set(CMAKE_FIND_ROOT_PATH /usr/${TAVRIN_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# qemu finds the target's dynamic loader and libraries where multiarch puts them here, as a
# Debian machine of that architecture has them (/lib/ld-linux-*.so.*, /usr/lib/<triplet>).
# Not -L /usr/<triplet>: there qemu would take the cross toolchain's older loader
# (2.36-8cross1 against 2.36-9+deb12u15) with the target's libc, a mismatch in which a
# failed name lookup never returns.
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRIN_QEMU})
