# Run by CPack after it has installed the files of a package and before it
# packs them. Debian keeps man pages gzipped (gzip -9n: no name, no time
# stamp, so the package is the same from build to build); the archives keep
# the page as it is.
if(CPACK_GENERATOR STREQUAL "DEB")
  file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1")
  if(NOT pages)
    message(FATAL_ERROR "no man page to gzip under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
  endif()
  foreach(page IN LISTS pages)
    execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip ${page} failed")
    endif()
  endforeach()
endif()
