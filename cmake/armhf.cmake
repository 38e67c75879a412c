# Cross-builds for Debian's armhf: 32-bit ARM with hardware floating point (ARMv7), such as a
# Raspberry Pi with the 32-bit OS.
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
set(TAVRIN_ARCH armhf)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TAVRIN_TRIPLET arm-linux-gnueabihf)
set(TAVRIN_QEMU qemu-arm-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
