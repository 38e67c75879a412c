# Cross-builds for Debian's arm64: 64-bit ARM, such as a Raspberry Pi with the 64-bit OS.
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/arm64.cmake
set(TAVRIN_ARCH arm64)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TAVRIN_TRIPLET aarch64-linux-gnu)
set(TAVRIN_QEMU qemu-aarch64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
