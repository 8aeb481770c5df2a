# Cross-compiles for macOS on 64-bit Arm with zig's clang and its copy of the
# macOS C library headers (`zig c++ -target aarch64-macos.11.0`), on a host
# without Apple's SDK. With it, the top-level CMakeLists.txt builds the
# module, one translation unit of every core header and the starter's entry
# (main.cpp); see `make test-macos`.
#
#   cmake -S . -B build/macos -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/zig-aarch64-macos.cmake \
#     -DZIG_EXECUTABLE=/path/to/zig \
#     -DPython_EXECUTABLE=/path/to/python3.12 \
#     -DSTRIKELINE_NUMPY_INCLUDE_DIR=/path/to/macos-arm64-numpy/numpy/_core/include
#
# Python's headers are the building interpreter's: the module uses the
# limited API alone, whose declarations are the same on every platform, but
# that interpreter's pyconfig.h describes the host, not the Mac, so it only
# approximates the Mac's (both are 64-bit with 64-bit long).
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_PROCESSOR arm64)

# The zig executable, passed on to CMake's own trial compiles.
set(ZIG_EXECUTABLE "${ZIG_EXECUTABLE}" CACHE FILEPATH "The zig executable")
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES ZIG_EXECUTABLE)
if(NOT ZIG_EXECUTABLE)
  message(FATAL_ERROR "Set ZIG_EXECUTABLE to the zig executable (PyPI's ziglang ships one)")
endif()

# The oldest macOS that anything here ships for; a target that ships for a
# later one puts that version into its own triple (strikeline_macos_deployment).
set(STRIKELINE_ZIG_TARGET aarch64-macos)
set(CMAKE_C_COMPILER "${ZIG_EXECUTABLE}" cc -target ${STRIKELINE_ZIG_TARGET}.11.0)
set(CMAKE_CXX_COMPILER "${ZIG_EXECUTABLE}" c++ -target ${STRIKELINE_ZIG_TARGET}.11.0)

# No SDK: zig brings the C library headers and links against its own stubs
# of libSystem. CMake's own deployment flag would be overridden by the
# triple anyway.
set(CMAKE_OSX_SYSROOT "" CACHE PATH "" FORCE)
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "" FORCE)

set(STRIKELINE_CROSS_MACOS ON)
