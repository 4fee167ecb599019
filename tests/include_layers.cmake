# Checks that the sources' includes run one way: the run sequence above the
# listing, the listing above the board readers, and these above the
# failure table; each of them reaches the host only through host/disk.h,
# and neither the host nor the failure table includes any of them.
# Run as: cmake -DSOURCE_DIR=<src> -P include_layers.cmake

# What each folder may include of the others.
set(allowed_run "run/;listing/;board/;failure/;host/disk.h")
set(allowed_listing "listing/;board/;failure/;host/disk.h")
set(allowed_board "board/;failure/;host/disk.h")
set(allowed_failure "failure/")
set(allowed_host "host/")

set(faults "")
foreach(layer run listing board failure host)
  file(GLOB_RECURSE sources "${SOURCE_DIR}/${layer}/*.h" "${SOURCE_DIR}/${layer}/*.cpp")
  foreach(source ${sources})
    file(STRINGS "${source}" includes REGEX "^#include \"")
    foreach(line ${includes})
      string(REGEX REPLACE "^#include \"([^\"]*)\".*" "\\1" included "${line}")
      set(ok FALSE)
      foreach(prefix ${allowed_${layer}})
        string(FIND "${included}" "${prefix}" at)
        if(at EQUAL 0)
          set(ok TRUE)
        endif()
      endforeach()
      if(NOT ok)
        file(RELATIVE_PATH shown "${SOURCE_DIR}" "${source}")
        list(APPEND faults "${shown} includes ${included}")
      endif()
    endforeach()
  endforeach()
endforeach()

if(faults)
  list(JOIN faults "\n  " text)
  message(FATAL_ERROR "includes against the layers:\n  ${text}")
endif()
