# Cross-building for 64-bit ARM with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 libraries installed by multiarch
# (nettle-dev:arm64, libsqlite3-dev:arm64, libgtest-dev:arm64, libssl-dev:arm64);
# scripts/test-arm64 installs them and builds with this file:
#   cmake -S . -B build-arm64 --toolchain cmake/aarch64-linux-gnu.cmake
# The built programs and tests run here through qemu-user (binfmt).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: arm64's libraries in /usr/lib/aarch64-linux-gnu, the headers
# shared in /usr/include. Programs (cgi-fcgi, the web servers) are the build
# machine's own.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
# Without binfmt, each test program is started through qemu-aarch64.
find_program(ORVO_QEMU_AARCH64 qemu-aarch64)
if(ORVO_QEMU_AARCH64 AND NOT EXISTS /proc/sys/fs/binfmt_misc/qemu-aarch64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${ORVO_QEMU_AARCH64})
endif()
