# TOVU_MESCHACH_FUSED: ON when the Meschach being linked forms its matrix
# products with fused multiply-add (Debian's arm64 build does), OFF when it
# rounds each product and sum (amd64, armhf). The fixed-size observer must
# round where the library rounds, so this is measured, not assumed from the
# processor: a product whose result tells the two apart runs through the
# library (under CMAKE_CROSSCOMPILING_EMULATOR when cross-compiling).
# -DTOVU_MESCHACH_FUSED=ON/OFF skips the probe, for a target that cannot run
# here.
if(DEFINED CACHE{TOVU_MESCHACH_FUSED})
  message(STATUS "Meschach products: fused ${TOVU_MESCHACH_FUSED} (given)")
  return()
endif()

# Linked as the program links it (tovu_meschach_library, shared or static);
# the static library also needs libm.
try_run(tovu_fusion_run tovu_fusion_compiled
  "${CMAKE_BINARY_DIR}/meschach-fusion-probe"
  "${CMAKE_CURRENT_LIST_DIR}/meschach-fusion-probe.c"
  CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${MESCHACH_INCLUDE_DIR}"
  LINK_LIBRARIES "${tovu_meschach_library}" m
  COMPILE_OUTPUT_VARIABLE tovu_fusion_compile_output
  RUN_OUTPUT_VARIABLE tovu_fusion_output)
string(STRIP "${tovu_fusion_output}" tovu_fusion_output)
if(NOT tovu_fusion_compiled)
  message(FATAL_ERROR "Meschach fusion probe does not build:\n${tovu_fusion_compile_output}")
elseif(tovu_fusion_output STREQUAL "fused")
  set(TOVU_MESCHACH_FUSED ON)
elseif(tovu_fusion_output STREQUAL "unfused")
  set(TOVU_MESCHACH_FUSED OFF)
else()
  message(FATAL_ERROR "Meschach fusion probe: '${tovu_fusion_output}' (${tovu_fusion_run}); "
    "set -DTOVU_MESCHACH_FUSED=ON or OFF by hand")
endif()
message(STATUS "Meschach products: fused ${TOVU_MESCHACH_FUSED} (${tovu_meschach_library})")
# try_run keeps its result in the cache; the probe runs at every configure,
# so that a changed library is measured again.
unset(tovu_fusion_run CACHE)
unset(tovu_fusion_compiled CACHE)
