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
# The tests start the target's programs through it as well (TOVU_QEMU_PROGRAM).

# qemu-user refuses PR_SET_CHILD_SUBREAPER, which the daemon tests need to
# collect the daemon's background process: a native launcher sets the flag
# (it survives exec) and then execs the emulator.
if(NOT TOVU_SUBREAPER_EXEC)
  set(TOVU_SUBREAPER_EXEC "${CMAKE_BINARY_DIR}/subreaper-exec")
endif()
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES TOVU_SUBREAPER_EXEC TOVU_QEMU_PROGRAM)
set(tovu_subreaper_source "${CMAKE_CURRENT_LIST_DIR}/../tools/subreaper-exec.c")
if(NOT EXISTS "${TOVU_SUBREAPER_EXEC}" OR "${tovu_subreaper_source}" IS_NEWER_THAN "${TOVU_SUBREAPER_EXEC}")
  find_program(TOVU_HOST_CC NAMES cc gcc REQUIRED)
  execute_process(
    COMMAND "${TOVU_HOST_CC}" -O2 -Wall -Wextra -Werror -o "${TOVU_SUBREAPER_EXEC}" "${tovu_subreaper_source}"
    RESULT_VARIABLE tovu_subreaper_result)
  if(tovu_subreaper_result)
    message(FATAL_ERROR "building ${TOVU_SUBREAPER_EXEC} with ${TOVU_HOST_CC} failed")
  endif()
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR "${TOVU_SUBREAPER_EXEC};${TOVU_QEMU_PROGRAM}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
