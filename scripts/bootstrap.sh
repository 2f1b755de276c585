#!/usr/bin/env bash
# Installs whatever Debian packages the build (and, with --test, the test run;
# with --fuzz, the fuzzers) needs and that this machine lacks. Quiet and quick
# when everything is there.
set -euo pipefail

build_pkgs=(g++ cmake ninja-build pkg-config libcli11-dev libboost-dev nlohmann-json3-dev
            libutfcpp-dev libfmt-dev libgtest-dev libgmock-dev libudev-dev)
# The package test builds the .deb (dpkg-shlibdeps from dpkg-dev, file),
# renders the manual page (groff-base, man-db) and lets bash-completion's
# loader find the packaged bash script. The agent's udev source and the real
# lsusb are tested against USB devices emulated by umockdev.
test_pkgs=(python3 zsh fish elvish chromium nodejs npm dpkg-dev file groff-base man-db bash-completion
           umockdev libumockdev-dev usbutils)
# libFuzzer comes with clang; 16 is the first that compiles the project (see
# CMakeLists.txt), and its fuzzer runtime is a package of its own.
fuzz_pkgs=(clang-16 libclang-rt-16-dev llvm-16)

want=("${build_pkgs[@]}")
case "${1:-}" in
  --test) want+=("${test_pkgs[@]}" "${fuzz_pkgs[@]}") ;;
  --fuzz) want+=("${fuzz_pkgs[@]}") ;;
esac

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
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
