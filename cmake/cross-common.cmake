# Shared part of the cross toolchain files. The including file sets
# TOVU_TRIPLET (GNU triplet), TOVU_DEB_ARCH (Debian architecture) and
# TOVU_QEMU (the qemu-user program that runs the target's binaries).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_C_COMPILER ${TOVU_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${TOVU_TRIPLET}-g++)
# Debian's multiarch folders (/usr/lib/TRIPLET) hold the target's libraries,
# GoogleTest among them.
set(CMAKE_LIBRARY_ARCHITECTURE ${TOVU_TRIPLET})

# The target's Meschach, unpacked into the build's own folder.
if(NOT TOVU_SYSROOT)
  set(TOVU_SYSROOT "${CMAKE_BINARY_DIR}/sysroot")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVU_SYSROOT TOVU_TRIPLET)
if(NOT EXISTS "${TOVU_SYSROOT}/usr/include/meschach/matrix.h")
  execute_process(
    COMMAND "${CMAKE_CURRENT_LIST_DIR}/../tools/cross-sysroot.sh" ${TOVU_DEB_ARCH} "${TOVU_SYSROOT}"
    RESULT_VARIABLE tovu_sysroot_result)
  if(tovu_sysroot_result)
    message(FATAL_ERROR "tools/cross-sysroot.sh ${TOVU_DEB_ARCH} failed")
  endif()
endif()
# Static: the binary then needs no Meschach on the device or in the emulator.
set(MESCHACH_INCLUDE_DIR "${TOVU_SYSROOT}/usr/include" CACHE PATH "target Meschach headers")
set(MESCHACH_LIBRARY "${TOVU_SYSROOT}/usr/lib/${TOVU_TRIPLET}/libmeschach.a"
    CACHE FILEPATH "target Meschach library")

# Target programs (tests, try_run probes) run under qemu-user. No -L: the
# target's loader and libraries come from the host's multiarch folders.
find_program(TOVU_QEMU_PROGRAM ${TOVU_QEMU} REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR "${TOVU_QEMU_PROGRAM}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
