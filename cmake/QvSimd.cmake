# Kernel sources promise the same bits on every instruction-set level: an SSSE3 baseline (Highway adds
# the higher levels per function), separate multiply and add, and never fast-math. Loops start on
# 32-byte boundaries: a short conversion loop that straddles two fetch blocks runs at half speed.
set(QV_SIMD_FLAGS -mssse3 -ffp-contract=off -falign-loops=32)

# Source properties are scoped by directory: the engine's sources are listed from src/<area>/ but
# compiled by qv_core_objects, made in src/, so the flags are set for both scopes.
function(qv_simd_sources)
  set(scopes DIRECTORY "${CMAKE_CURRENT_SOURCE_DIR}")
  if(TARGET qv_core_objects)
    list(APPEND scopes TARGET_DIRECTORY qv_core_objects)
  endif()
  set_source_files_properties(${ARGN} ${scopes} PROPERTIES COMPILE_OPTIONS "${QV_SIMD_FLAGS}")
endfunction()
