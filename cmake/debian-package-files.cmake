# Run by CPack after it has installed the files of a package and before it
# packs them. The Debian package keeps its documents the Debian way: the
# man page and the README gzipped (gzip -9n: no name, no time stamp, so the
# package is the same from build to build), the changelog as
# changelog.Debian.gz, the licence as a machine-readable copyright file
# rather than LICENSE, and lintian's overrides where lintian looks for them.
# The archives keep the files as they are.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

function(gzip_file path)
  execute_process(COMMAND gzip -9nf "${path}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${path} failed")
  endif()
endfunction()

file(GLOB_RECURSE pages "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*.1")
file(GLOB_RECURSE readmes "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/README.md")
list(LENGTH readmes readme_count)
if(NOT pages OR NOT readme_count EQUAL 1)
  message(FATAL_ERROR "no man page or no single README under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()
foreach(page IN LISTS pages)
  gzip_file("${page}")
endforeach()

get_filename_component(doc_dir "${readmes}" DIRECTORY)
gzip_file("${doc_dir}/README.md")
file(REMOVE "${doc_dir}/LICENSE")
configure_file("${CPACK_DORVANEX_DEBIAN_DIR}/copyright" "${doc_dir}/copyright" COPYONLY)
configure_file("${CPACK_DORVANEX_DEBIAN_DIR}/changelog" "${doc_dir}/changelog.Debian" COPYONLY)
gzip_file("${doc_dir}/changelog.Debian")

get_filename_component(all_docs_dir "${doc_dir}" DIRECTORY)
get_filename_component(share_dir "${all_docs_dir}" DIRECTORY)
configure_file("${CPACK_DORVANEX_DEBIAN_DIR}/lintian-overrides"
               "${share_dir}/lintian/overrides/dorvanex" COPYONLY)
