# Collects the C++ sources below the given folders. Globbing with CONFIGURE_DEPENDS lets a new
# mapper file join the library without editing any CMake file.
function(tarvel2onnx_collect_sources out)
  set(all)
  foreach(dir ${ARGN})
    file(GLOB_RECURSE found CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cc)
    list(APPEND all ${found})
  endforeach()
  set(${out} ${all} PARENT_SCOPE)
endfunction()
