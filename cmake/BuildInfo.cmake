# The driver's build stamp: a six-digit label fixed here (VXA_BUILD_LABEL;
# release builds pass their build number), and the date and time of
# compilation, which the compiler writes into build_stamp.cpp. That one file
# is compiled again whenever any source of the driver changes, so the stamp
# always says when the driver itself was last compiled.
set(VXA_BUILD_LABEL "000100" CACHE STRING "Six-digit build label of the driver")
if(NOT VXA_BUILD_LABEL MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "VXA_BUILD_LABEL must be six decimal digits, got '${VXA_BUILD_LABEL}'")
endif()
configure_file(${CMAKE_CURRENT_LIST_DIR}/buildinfo.h.in ${CMAKE_BINARY_DIR}/generated/buildinfo.h @ONLY)

# Adds the stamp to a target built from sources.
function(vxa_add_build_stamp target sources)
  set(stamp ${PROJECT_SOURCE_DIR}/cmake/build_stamp.cpp)
  target_sources(${target} PRIVATE ${stamp})
  set_source_files_properties(${stamp} PROPERTIES OBJECT_DEPENDS "${sources}")
endfunction()
