# Kernel sources promise the same bits on every instruction-set level: an SSSE3 baseline (Highway adds
# the higher levels per function), separate multiply and add, and never fast-math.
set(QV_SIMD_FLAGS -mssse3 -ffp-contract=off)

function(qv_simd_sources)
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "${QV_SIMD_FLAGS}")
endfunction()
