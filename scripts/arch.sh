# The names that building, packaging and running for a Debian architecture need.
# Sourced by bash: `. scripts/arch.sh ARCH` (empty ARCH: this machine's own) sets
#   arch       the Debian architecture: amd64, arm64, armhf or riscv64
#   native     1 when it is this machine's own, else 0
#   triplet    the GNU triplet of its libraries (/usr/lib/TRIPLET) and cross compiler
#   qemu       the qemu-user program that runs its binaries on this machine (empty: native)
#   toolchain  the CMake toolchain file that cross-builds for it (empty: native)
#   binfmt     qemu-user-static's registration of qemu for it (binfmt.d), to register it
#              in a binfmt_misc of our own (empty: native)
# and exits with status 2 for an architecture it does not know.
arch=${1:-$(dpkg --print-architecture)}
case $arch in
  amd64) triplet=x86_64-linux-gnu cpu=x86_64 ;;
  arm64) triplet=aarch64-linux-gnu cpu=aarch64 ;;
  armhf) triplet=arm-linux-gnueabihf cpu=arm ;;
  riscv64) triplet=riscv64-linux-gnu cpu=riscv64 ;;
  *)
    echo "unknown architecture $arch: amd64, arm64, armhf or riscv64" >&2
    exit 2 ;;
esac
if [ "$arch" = "$(dpkg --print-architecture)" ]; then
  native=1 qemu="" toolchain="" binfmt=""
else
  native=0 qemu=qemu-$cpu-static toolchain=cmake/$arch.cmake
  binfmt=/usr/lib/binfmt.d/qemu-$cpu.conf
fi
