#!/usr/bin/env bash
# Builds the Debian package of one architecture and prints its path:
#   ./scripts/package.sh [amd64|arm64|armhf] [BUILD_DIR]
# Default: this machine's architecture, built in build/ as scripts/build.sh
# does. Another architecture is cross-built with Debian's cross toolchain
# (cmake/debian-cross.cmake) in build-ARCH/, after bootstrap has installed
# the toolchain, the ARCH libraries and qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."

native=$(dpkg --print-architecture)
arch="${1:-$native}"
case "$arch" in
  amd64 | arm64 | armhf) ;;
  *) echo "package.sh: no package for architecture \"$arch\" (amd64, arm64 or armhf)" >&2; exit 2 ;;
esac
./scripts/bootstrap.sh --package "$arch"

if [[ $arch == "$native" ]]; then
  dir="${2:-build}"
  if [[ ! -f "$dir/build.ninja" ]]; then
    cmake -S . -B "$dir" -G Ninja >/dev/null
  fi
else
  dir="${2:-build-$arch}"
  if [[ ! -f "$dir/build.ninja" ]]; then
    # No tests: they would need GoogleTest built for ARCH, and they run in the
    # native build; the cross-built program is checked under qemu there.
    cmake -S . -B "$dir" -G Ninja -DTAVRIX_TESTS=OFF \
      -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/debian-cross.cmake" -DTAVRIX_DEB_ARCH="$arch" >/dev/null
  fi
fi
ninja -C "$dir" --quiet packaged_files
# dpkg-shlibdeps looks for the program's libraries among ARCH's.
DEB_HOST_ARCH="$arch" cpack --config "$dir/CPackConfig.cmake" -B "$dir" >/dev/null
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$dir/CMakeCache.txt")
deb="$dir/tavrix-usb_${version}_${arch}.deb"
if [[ ! -f $deb ]]; then
  echo "package.sh: cpack wrote no $deb" >&2
  exit 1
fi
echo "$deb"
