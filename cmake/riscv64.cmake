# Cross-builds for Debian's riscv64: 64-bit RISC-V boards, which Debian has from release 13.
#   cmake -S . -B build-riscv64 -DCMAKE_TOOLCHAIN_FILE=cmake/riscv64.cmake
set(TAVRIN_ARCH riscv64)
set(CMAKE_SYSTEM_PROCESSOR riscv64)
set(TAVRIN_TRIPLET riscv64-linux-gnu)
set(TAVRIN_QEMU qemu-riscv64-static)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
