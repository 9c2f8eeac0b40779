# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Run by cpack after it has staged a package's files and before it makes
# the package (CPACK_PRE_BUILD_SCRIPTS), once per generator. The Debian
# package gets here what Debian's own packages carry: manual pages
# compressed, a copyright file, a changelog, lintian's overrides. The device
# archive keeps the files as installed.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()

set(brelt_deb_sources ${CMAKE_CURRENT_LIST_DIR}/deb)

function(brelt_gzip source dest)
  # -n: no name or time stamp inside, so the same files give the same package.
  execute_process(COMMAND gzip -9nc ${source} OUTPUT_FILE ${dest} RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${source}: failed")
  endif()
endfunction()

foreach(component IN LISTS CPACK_COMPONENTS_ALL)
  string(TOUPPER ${component} upper)
  set(package ${CPACK_DEBIAN_${upper}_PACKAGE_NAME})
  set(root ${CPACK_TEMPORARY_DIRECTORY}/${component}${CPACK_PACKAGING_INSTALL_PREFIX})
  set(doc ${root}/share/doc/${package})
  file(MAKE_DIRECTORY ${doc})

  file(GLOB_RECURSE pages LIST_DIRECTORIES false ${root}/share/man/*)
  foreach(page IN LISTS pages)
    if(NOT page MATCHES "\\.gz$" AND NOT IS_SYMLINK ${page})
      brelt_gzip(${page} ${page}.gz)
      file(REMOVE ${page})
    endif()
  endforeach()

  # Under ramdisk/ the component holds what goes into the Android device's
  # boot ramdisk (its init fragment): nothing a Debian system reads, so the
  # package keeps it among the examples. The static agent is the device
  # archive's; a Debian userland has the dynamic one's libraries.
  if(IS_DIRECTORY ${root}/ramdisk)
    file(MAKE_DIRECTORY ${doc}/examples)
    file(RENAME ${root}/ramdisk ${doc}/examples/ramdisk)
  endif()
  file(REMOVE ${root}/bin/agent-static)

  # Debian's copyright file names the licence, whose text the system has.
  file(REMOVE ${doc}/LICENSE)
  file(COPY ${brelt_deb_sources}/copyright DESTINATION ${doc})
  brelt_gzip(${brelt_deb_sources}/changelog ${doc}/changelog.gz)
  if(EXISTS ${brelt_deb_sources}/${package}.lintian-overrides)
    file(MAKE_DIRECTORY ${root}/share/lintian/overrides)
    file(COPY_FILE ${brelt_deb_sources}/${package}.lintian-overrides ${root}/share/lintian/overrides/${package})
  endif()
endforeach()
