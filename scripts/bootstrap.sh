#!/usr/bin/env bash
# Installs whatever Debian packages the build (and, with --test, the test run;
# with --fuzz, the fuzzers; with --package ARCH, the package of architecture
# ARCH) needs and that this machine lacks. Quiet and quick when everything is
# there.
set -euo pipefail

# dpkg-dev: the build takes Debian's hardened flags from its dpkg-buildflags.
# libpcap-dev: an agent captures a device's traffic on usbmon through libpcap.
# zlib1g-dev: the tests inflate the page's gzip answers.
build_pkgs=(g++ cmake ninja-build pkg-config dpkg-dev libcli11-dev libboost-dev nlohmann-json3-dev
            libutfcpp-dev libfmt-dev libgtest-dev libgmock-dev libudev-dev libssl-dev libpcap-dev zlib1g-dev)
# The package test builds the .deb (dpkg-shlibdeps from dpkg-dev, file),
# renders the manual page (groff-base, man-db) and lets bash-completion's
# loader find the packaged bash script.
# It also checks the package with lintian and its systemd units with
# systemd-analyze, and cross-builds the arm64 package, whose program it runs
# under qemu (below). hyperfine times start-up for the benchmarks. The
# agent's udev source and the real lsusb are tested against USB devices
# emulated by umockdev. Peers on other machines are network namespaces made
# with iproute2's ip; TLS is checked with openssl's and curl's own clients.
test_pkgs=(python3 zsh fish elvish chromium nodejs npm dpkg-dev file groff-base man-db bash-completion
           lintian systemd hyperfine umockdev libumockdev-dev usbutils iproute2 openssl curl)
# libFuzzer comes with clang; 16 is the first that compiles the project (see
# CMakeLists.txt), and its fuzzer runtime is a package of its own.
fuzz_pkgs=(clang-16 libclang-rt-16-dev llvm-16)
# CPack has dpkg-shlibdeps (dpkg-dev) find the package's dependencies, and
# needs `file` for that.
package_pkgs=(file)
# A cross build for Debian architecture ARCH: Debian's cross toolchain, the
# ARCH builds of the libraries that hold machine code (the header-only ones
# are shared), and qemu-user to run the program it builds.
cross_pkgs() {
  echo "crossbuild-essential-$1" qemu-user libfmt-dev:"$1" libudev-dev:"$1" libssl-dev:"$1" libpcap-dev:"$1"
}

native_arch=$(dpkg --print-architecture)
want=("${build_pkgs[@]}")
foreign=()  # architectures whose packages are wanted
while (($# > 0)); do
  case "$1" in
    --test)
      want+=("${test_pkgs[@]}" "${fuzz_pkgs[@]}")
      # The test run cross-builds the arm64 package (on any other machine).
      if [[ $native_arch != arm64 ]]; then
        read -ra cross <<<"$(cross_pkgs arm64)"
        want+=("${cross[@]}")
        foreign+=(arm64)
      fi
      ;;
    --fuzz) want+=("${fuzz_pkgs[@]}") ;;
    --package)
      arch="${2:?bootstrap.sh: --package needs an architecture such as arm64}"
      shift
      want+=("${package_pkgs[@]}")
      if [[ $arch != "$native_arch" ]]; then
        read -ra cross <<<"$(cross_pkgs "$arch")"
        want+=("${cross[@]}")
        foreign+=("$arch")
      fi
      ;;
    *) echo "bootstrap.sh: unknown option $1 (--test, --fuzz, --package ARCH)" >&2; exit 2 ;;
  esac
  shift
done

missing=()
for pkg in "${want[@]}"; do
  # node and npm often come from outside Debian; a working command is enough.
  case "$pkg" in
    nodejs) command -v node >/dev/null 2>&1 && continue ;;
    npm) command -v npm >/dev/null 2>&1 && continue ;;
    python3) command -v python3 >/dev/null 2>&1 && continue ;;
  esac
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
echo "bootstrap: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
# apt only offers another architecture's packages once dpkg takes it.
for arch in "${foreign[@]}"; do
  if ! dpkg --print-foreign-architectures | grep -qx "$arch"; then
    $sudo dpkg --add-architecture "$arch"
  fi
done
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
