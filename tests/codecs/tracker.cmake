# The reference libraries, where installed, add their payloads to the
# decoders' cases.
set(tracker_refs)
set(tracker_defs)
foreach(ref lz4 snappy)
  if(TARGET morvek_ref_${ref})
    list(APPEND tracker_refs morvek_ref_${ref})
    string(TOUPPER ${ref} upper)
    list(APPEND tracker_defs MORVEK_HAVE_REF_${upper})
  endif()
endforeach()
morvek_test(tracker_test SOURCES ${CMAKE_CURRENT_LIST_DIR}/tracker_test.cpp LIBS morvek_engine ${tracker_refs})
target_compile_definitions(tracker_test PRIVATE ${tracker_defs})
