# Cross build for 64-bit ARM Linux with Debian's cross compilers (g++-aarch64-linux-gnu);
# programs run under qemu-aarch64 (qemu-user), so CTest can run the unit tests.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(TOVANTA_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${TOVANTA_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${TOVANTA_CROSS_TRIPLE}-g++)

set(TOVANTA_CROSS_SYSROOT /usr/${TOVANTA_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${TOVANTA_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config would hand out the host's x86-64 packages; look only at ARM ones.
set(ENV{PKG_CONFIG_LIBDIR} "${TOVANTA_CROSS_SYSROOT}/lib/pkgconfig:/usr/lib/${TOVANTA_CROSS_TRIPLE}/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")

find_program(TOVANTA_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static)
if(TOVANTA_QEMU_AARCH64)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${TOVANTA_QEMU_AARCH64} -L ${TOVANTA_CROSS_SYSROOT})
endif()

# The host's GoogleTest is x86-64; cmake/cross/FindGTest.cmake builds it from source instead.
list(PREPEND CMAKE_MODULE_PATH ${CMAKE_CURRENT_LIST_DIR}/../cross)
