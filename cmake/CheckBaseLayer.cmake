# The base helpers sit below log_sink and corekit: no file under base/ may
# include a header of log/ or corekit/. Run as a test:
#   cmake -DROOT=<source root> -P CheckBaseLayer.cmake
file(GLOB_RECURSE sources "${ROOT}/base/*.h" "${ROOT}/base/*.cpp" "${ROOT}/base/*.cc")
set(found "")
foreach(source IN LISTS sources)
  file(STRINGS "${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<](log|corekit)/")
  foreach(line IN LISTS lines)
    file(RELATIVE_PATH name "${ROOT}" "${source}")
    string(APPEND found "  ${name}: ${line}\n")
  endforeach()
endforeach()
if(found)
  message(FATAL_ERROR "base/ includes headers of a layer above it:\n${found}")
endif()
list(LENGTH sources count)
message(STATUS "base/: ${count} files, none includes log/ or corekit/")
