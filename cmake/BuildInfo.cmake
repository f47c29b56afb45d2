# The driver's build label, date and time, fixed when the build is configured:
# a six-digit label, "Mmm dd yyyy" and "hh:mm:ss". VXA_BUILD_LABEL overrides
# the label (release builds pass their build number).
set(VXA_BUILD_LABEL "000100" CACHE STRING "Six-digit build label of the driver")
if(NOT VXA_BUILD_LABEL MATCHES "^[0-9][0-9][0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "VXA_BUILD_LABEL must be six decimal digits, got '${VXA_BUILD_LABEL}'")
endif()
string(TIMESTAMP VXA_BUILD_MONTH "%m")
string(TIMESTAMP VXA_BUILD_DAY "%d")
string(TIMESTAMP VXA_BUILD_YEAR "%Y")
string(TIMESTAMP VXA_BUILD_TIME "%H:%M:%S")
set(_months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
math(EXPR _month_index "${VXA_BUILD_MONTH} - 1")
list(GET _months ${_month_index} _month_name)
set(VXA_BUILD_DATE "${_month_name} ${VXA_BUILD_DAY} ${VXA_BUILD_YEAR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/buildinfo.h.in ${CMAKE_BINARY_DIR}/generated/buildinfo.h @ONLY)
