# Cross-builds for another Debian architecture with Debian's own cross
# toolchain, on a Debian build machine:
#
#   cmake -S . -B build-arm64 -G Ninja -DTAVRIX_TESTS=OFF \
#         -DCMAKE_TOOLCHAIN_FILE=cmake/debian-cross.cmake -DTAVRIX_DEB_ARCH=arm64
#
# It needs crossbuild-essential-ARCH, the :ARCH builds of the libraries that
# hold machine code (libfmt-dev:ARCH, libudev-dev:ARCH, libssl-dev:ARCH,
# libpcap-dev:ARCH) and
# qemu-user, which runs the built program at build time to write its manual
# page and completion scripts. Header-only libraries are the build machine's. scripts/package.sh
# ARCH installs all of it and builds the package.

# CMake reads this file again for every check it compiles, in a fresh scope.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TAVRIX_DEB_ARCH)
if(NOT TAVRIX_DEB_ARCH)
  message(FATAL_ERROR "debian-cross.cmake: set TAVRIX_DEB_ARCH to the Debian architecture to build for (arm64, armhf, ...)")
endif()

function(_tavrix_deb_arch_query variable out)
  # -f: the build machine's compiler is not the one asked about, on purpose.
  execute_process(COMMAND dpkg-architecture -f -a${TAVRIX_DEB_ARCH} -q${variable}
                  OUTPUT_VARIABLE value OUTPUT_STRIP_TRAILING_WHITESPACE
                  ERROR_VARIABLE error RESULT_VARIABLE status)
  if(NOT status EQUAL 0 OR value STREQUAL "")
    message(FATAL_ERROR "debian-cross.cmake: dpkg-architecture knows no architecture \"${TAVRIX_DEB_ARCH}\": ${error}")
  endif()
  set(${out} "${value}" PARENT_SCOPE)
endfunction()
_tavrix_deb_arch_query(DEB_HOST_GNU_TYPE _tavrix_gnu_type)   # aarch64-linux-gnu
_tavrix_deb_arch_query(DEB_HOST_GNU_CPU _tavrix_gnu_cpu)     # aarch64
_tavrix_deb_arch_query(DEB_HOST_MULTIARCH _tavrix_multiarch) # aarch64-linux-gnu

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${_tavrix_gnu_cpu})
set(CMAKE_C_COMPILER ${_tavrix_gnu_type}-gcc)
set(CMAKE_CXX_COMPILER ${_tavrix_gnu_type}-g++)
# Debian's multiarch layout: the target's libraries and CMake packages live
# in /usr/lib/TRIPLET beside the build machine's, with no separate sysroot.
set(CMAKE_LIBRARY_ARCHITECTURE ${_tavrix_multiarch})

# pkg-config must read the target's .pc files only; the build machine's
# (/usr/lib/x86_64-linux-gnu/pkgconfig) would link the wrong libraries.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${_tavrix_multiarch}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# The program runs during the build (manual page, completion scripts) under
# qemu-user, with the cross toolchain's loader and libc.
if(_tavrix_gnu_cpu MATCHES "^i[3-6]86$")
  set(_tavrix_qemu_cpu i386)
elseif(_tavrix_gnu_cpu STREQUAL "powerpc64le")
  set(_tavrix_qemu_cpu ppc64le)
else()
  set(_tavrix_qemu_cpu ${_tavrix_gnu_cpu})
endif()
find_program(TAVRIX_QEMU qemu-${_tavrix_qemu_cpu})
if(NOT TAVRIX_QEMU)
  message(FATAL_ERROR "debian-cross.cmake: qemu-${_tavrix_qemu_cpu} not found; install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${TAVRIX_QEMU} -L /usr/${_tavrix_gnu_type})
