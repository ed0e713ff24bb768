# Cross-build for Linux on 64-bit Arm with Debian's g++-aarch64-linux-gnu (tools/setup-arm64.sh
# installs it and unpacks the arm64 libraries). Tests run under qemu-aarch64 through
# tools/qemu-arm64-run, which ctest puts in front of every test program.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(DEFINED ENV{XDG_CACHE_HOME} AND NOT "$ENV{XDG_CACHE_HOME}" STREQUAL "")
  set(_le_arm64_cache "$ENV{XDG_CACHE_HOME}")
else()
  set(_le_arm64_cache "$ENV{HOME}/.cache")
endif()
set(LE_ARM64_SYSROOT "${_le_arm64_cache}/facecore-deps/sysroot-arm64" CACHE PATH
  "Unpacked arm64 GoogleTest, Benchmark, Highway and stb packages")

# Libraries, headers and CMake packages come from the arm64 folders only, programs from the host.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu "${LE_ARM64_SYSROOT}")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

get_filename_component(_le_arm64_src "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(CMAKE_CROSSCOMPILING_EMULATOR "${_le_arm64_src}/tools/qemu-arm64-run")

# pkg-config reads the arm64 .pc files, with their /usr paths moved into the unpacked folder.
set(ENV{PKG_CONFIG_LIBDIR}
  "${LE_ARM64_SYSROOT}/usr/lib/aarch64-linux-gnu/pkgconfig:${LE_ARM64_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${LE_ARM64_SYSROOT}")
