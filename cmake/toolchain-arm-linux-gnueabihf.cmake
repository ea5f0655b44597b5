# SPDX-License-Identifier: MIT
# Cross build for 32-bit ARM hard-float devices with Debian's cross compiler
# and the armhf multiarch libraries (dpkg --add-architecture armhf):
#   cmake -S . -B build-armhf -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
# Test binaries run under qemu-arm, so ctest and gtest_discover_tests work
# on the build machine.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(CONFIGURATION_EVENT_TARGET_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${CONFIGURATION_EVENT_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${CONFIGURATION_EVENT_TARGET_TRIPLET}-g++)

# Multiarch keeps armhf libraries and CMake packages under the host's /usr;
# the cross sysroot holds only the C and C++ runtimes.
set(CMAKE_FIND_ROOT_PATH /usr/${CONFIGURATION_EVENT_TARGET_TRIPLET} /usr)
set(CMAKE_LIBRARY_ARCHITECTURE ${CONFIGURATION_EVENT_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must see only armhf .pc files; the host's would link amd64 GLib.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${CONFIGURATION_EVENT_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# -L makes the guest's /lib the cross sysroot's. The host's ld.so.cache also
# lists the armhf multiarch glibc, a different build from the sysroot's
# dynamic loader; mixing the two crashes at the first thread, so the
# sysroot's /lib is searched first. GLib still comes from multiarch.
set(CMAKE_CROSSCOMPILING_EMULATOR
  qemu-arm -L /usr/${CONFIGURATION_EVENT_TARGET_TRIPLET} -E LD_LIBRARY_PATH=/lib)

# GCC notes on ARM that std::vector's parameter passing changed in GCC 7.1;
# everything here is built by one compiler, so the note is noise.
set(CMAKE_CXX_FLAGS_INIT -Wno-psabi)
