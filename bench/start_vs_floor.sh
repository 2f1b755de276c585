#!/usr/bin/env bash
# The start of `tavrix-usb --version` (BIN, built as the package is) against
# its floor: a C++ program that links fmt alone and prints one line, built
# with the package's flags; and, to show what linking OpenSSL alone costs,
# the same floor linked with libssl and libcrypto. Interleaved runs; the
# medians and the differences in ms.
# Usage: start_vs_floor.sh BIN WORK
set -euo pipefail
bin="$1"
work="$2"
cd "$(dirname "$0")/.."

# The package's flags (CMakeLists.txt: TAVRIX_DEBIAN_FLAGS) with
# RelWithDebInfo's optimisation, the build type the package uses.
export DEB_BUILD_MAINT_OPTIONS="hardening=+all future=+lfs"
read -ra cxxflags <<<"$(dpkg-buildflags --get CPPFLAGS) $(dpkg-buildflags --get CXXFLAGS) -O2 -g -DNDEBUG -std=c++23"
read -ra ldflags <<<"$(dpkg-buildflags --get LDFLAGS)"
g++ "${cxxflags[@]}" -o "$work/start_floor" bench/start_floor.cpp "${ldflags[@]}" -lfmt
g++ "${cxxflags[@]}" -o "$work/start_floor_openssl" bench/start_floor.cpp "${ldflags[@]}" -lfmt \
  -Wl,--no-as-needed -lssl -lcrypto -Wl,--as-needed
gcc -O2 -o "$work/start_times" bench/start_times.c

diff_ms() { python3 -c "print(f'{$1 - $2:.2f}')"; }
median() { printf '%s\n' "$@" | sort -n | sed -n "$(( ($# + 1) / 2 ))p"; }
# Per round: --version and the OpenSSL floor minus the floor, by medians
# and by minima (the minima drift less on a busy machine).
version_costs=() version_floor_costs=() openssl_costs=() openssl_floor_costs=()
for round in 1 2 3; do
  {
    read -r floor floor_min
    read -r openssl openssl_min
    read -r version version_min
  } < <("$work/start_times" 500 "$work/start_floor" -- "$work/start_floor_openssl" -- "$bin" --version)
  printf 'round %s: floor %.2f ms   floor with OpenSSL %.2f ms   --version %.2f ms   (medians; minima %.2f %.2f %.2f)\n' \
    "$round" "$floor" "$openssl" "$version" "$floor_min" "$openssl_min" "$version_min"
  version_costs+=("$(diff_ms "$version" "$floor")")
  version_floor_costs+=("$(diff_ms "$version_min" "$floor_min")")
  openssl_costs+=("$(diff_ms "$openssl" "$floor")")
  openssl_floor_costs+=("$(diff_ms "$openssl_min" "$floor_min")")
done
echo "--version minus the floor: $(median "${version_costs[@]}") ms by medians, $(median "${version_floor_costs[@]}") ms by minima"
echo "the floor with OpenSSL linked minus the floor: $(median "${openssl_costs[@]}") ms by medians," \
  "$(median "${openssl_floor_costs[@]}") ms by minima (what every start pays for linking it)"
