# Cross build for the device (AArch64, little-endian, 64-bit Linux) with
# Debian's g++-aarch64-linux-gnu against the multiarch :arm64 dev packages.
# Built programs run on this machine through qemu-user, so CTest runs the same
# suite as the native build.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

# The :arm64 packages install beside the native ones (/usr/include,
# /usr/lib/aarch64-linux-gnu): search the host root, but only their
# architecture's library folders, and never run a found program from there.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Programs run through qemu named explicitly, so binfmt_misc is not needed.
# The guest's loader and libraries are the multiarch libc6:arm64 ones in
# /lib/aarch64-linux-gnu, of one release with the :arm64 libraries; the cross
# sysroot's own copy (qemu's -L /usr/aarch64-linux-gnu) mixes a loader and a C
# library of different releases, and the first pthread_create never returns.
find_program(DVRCORE_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${DVRCORE_QEMU_AARCH64})
