# Cross build for 32-bit ARM phones (Debian armhf, hard float):
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-armhf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(TOVU_TRIPLET arm-linux-gnueabihf)
set(TOVU_DEB_ARCH armhf)
set(TOVU_QEMU qemu-arm)
# 64-bit file offsets (readdir, large logs) and 64-bit time: a phone's daemon
# must outlive 2038.
# -Wno-psabi: GCC's notes that an ABI changed in GCC 7.1 (nothing here was
# built with an older one).
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -D_TIME_BITS=64 -Wno-psabi")
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
