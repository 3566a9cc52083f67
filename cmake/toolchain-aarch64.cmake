# Cross build for 64-bit ARM phones (Debian arm64):
#   cmake -S . -B build-aarch64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(TOVU_TRIPLET aarch64-linux-gnu)
set(TOVU_DEB_ARCH arm64)
set(TOVU_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/cross-common.cmake)
