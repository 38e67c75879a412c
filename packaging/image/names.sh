# The names of the node's image for a Debian architecture, for the image's scripts.
# Sourced by bash after scripts/arch.sh, with top set to the tree's top; sets
#   version   the upstream version (scripts/version.sh)
#   deb       the Debian 13 package the image is made from: dist/tavrinnode_<its version>_ARCH.deb
#   list      the manifest list of every architecture: localhost/tavrinnode:<version>
#   image     this architecture's image: localhost/tavrinnode:<version>-ARCH
#   goarch    the architecture as a container platform names it, and variant its variant
#   apt_cache where Debian 13's lists and packages for ARCH are kept between builds
#             (fetch-trixie.sh; TAVRIN_APT_CACHE, default build-image/apt/trixie-ARCH)
# A tag takes no '+': a build between releases (1.1.1-dev.3+gHASH) is tagged with '_' there.
version=$(bash "$top/scripts/version.sh")
deb=$top/dist/tavrinnode_$(bash "$top/scripts/version.sh" --debian trixie)_$arch.deb
list=localhost/tavrinnode:$(bash "$top/scripts/version.sh" --tag)
image=$list-$arch
case $arch in
  armhf) goarch=arm variant=v7 ;;
  *) goarch=$arch variant="" ;;
esac
apt_cache=${TAVRIN_APT_CACHE:-$top/build-image/apt/trixie-$arch}
