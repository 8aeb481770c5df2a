# Cross-compiles for 64-bit Arm Linux with Debian's aarch64-linux-gnu
# toolchain and runs the results under qemu's user-mode emulator:
#
#   cmake -S . -B build/arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Libraries come from Debian's multiarch directories (GoogleTest and ICU as
# libgtest-dev:arm64 and libicu-dev:arm64, in /usr/lib/aarch64-linux-gnu);
# the C and C++ runtime the emulator loads comes from the cross toolchain's
# root, /usr/aarch64-linux-gnu. `tools/system-deps arm64` installs them all.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Programs (qemu, the host's tools) are the build machine's; libraries,
# headers and packages are searched for the target only: the multiarch
# directories of the target and the cross toolchain's root.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# ctest (and GoogleTest's discovery at build time) run every target program
# through the emulator. The loader comes from the cross root, and so must the
# C and C++ runtime: without the library path the loader finds the multiarch
# libc6:arm64 through the host's ld.so.cache, another build of glibc, and a
# program linked against that mix hangs as soon as it starts a thread.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu
    -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
