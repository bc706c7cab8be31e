# Public codec libraries, used only by interop tests and benchmarks as
# references; the morvek binary never links them. Each becomes an imported
# target morvek_ref_<name> when Debian's -dev package is installed.
function(morvek_find_ref name header lib)
  find_path(MORVEK_REF_${name}_INC ${header})
  find_library(MORVEK_REF_${name}_LIB ${lib})
  if(MORVEK_REF_${name}_INC AND MORVEK_REF_${name}_LIB)
    add_library(morvek_ref_${name} UNKNOWN IMPORTED GLOBAL)
    set_target_properties(morvek_ref_${name} PROPERTIES
      IMPORTED_LOCATION ${MORVEK_REF_${name}_LIB}
      INTERFACE_INCLUDE_DIRECTORIES ${MORVEK_REF_${name}_INC})
  endif()
endfunction()

morvek_find_ref(lz4 lz4.h lz4)
morvek_find_ref(snappy snappy.h snappy)
morvek_find_ref(zlib zlib.h z)
morvek_find_ref(libdeflate libdeflate.h deflate)
