# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Run by cpack once it has made a package, before it copies it out
# (CPACK_POST_BUILD_SCRIPTS), so that the same files give the same package
# whatever the file system, the user and the umask of the build.
if(CPACK_GENERATOR STREQUAL "TGZ")
  # cpack packs the staged files in the order the file system lists them,
  # with their owners and times. The archive is packed again from the same
  # files: sorted by name, owned by root, no write permission beyond the
  # owner's, every time the packages' one (PackagingPerGenerator.cmake),
  # compressed without a name or time stamp.
  set(time_option)
  if(DEFINED ENV{SOURCE_DATE_EPOCH})
    set(time_option --mtime=@$ENV{SOURCE_DATE_EPOCH})
  endif()
  file(GLOB top_entries RELATIVE ${CPACK_TEMPORARY_DIRECTORY} ${CPACK_TEMPORARY_DIRECTORY}/*)
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    execute_process(
      COMMAND tar --create --format=ustar --sort=name --owner=0 --group=0 --numeric-owner
              --mode=go-w,a+rX ${time_option} -C ${CPACK_TEMPORARY_DIRECTORY} ${top_entries}
      COMMAND gzip -9n
      OUTPUT_FILE ${package} RESULTS_VARIABLE results)
    if(NOT results MATCHES "^0;0$")
      message(FATAL_ERROR "packing ${package} again failed: ${results}")
    endif()
  endforeach()
elseif(CPACK_GENERATOR STREQUAL "DEB")
  # cpack writes Installed-Size from the sizes the file system gives the
  # staged directories (4096 bytes each on ext4, less on tmpfs), and the
  # package's members with the modes the umask gave their files. dpkg-deb
  # makes the package again from cpack's own, with Debian's measure of the
  # installed size (each file's size in KiB rounded up, 1 KiB for anything
  # else) and everything owned by root.
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    set(tree ${package}.tree)
    file(REMOVE_RECURSE ${tree})
    execute_process(COMMAND dpkg-deb --raw-extract ${package} ${tree} RESULT_VARIABLE failed)
    if(failed)
      message(FATAL_ERROR "dpkg-deb --raw-extract ${package}: failed")
    endif()
    file(GLOB_RECURSE entries LIST_DIRECTORIES true ${tree}/*)
    list(FILTER entries EXCLUDE REGEX "^${tree}/DEBIAN(/|$)")
    set(kib 0)
    foreach(entry IN LISTS entries)
      if(IS_DIRECTORY ${entry} AND NOT IS_SYMLINK ${entry})
        math(EXPR kib "${kib} + 1")
      else()
        file(SIZE ${entry} bytes)
        math(EXPR kib "${kib} + (${bytes} + 1023) / 1024")
      endif()
    endforeach()
    file(READ ${tree}/DEBIAN/control control)
    string(REGEX REPLACE "\nInstalled-Size: [0-9]+\n" "\nInstalled-Size: ${kib}\n" control "${control}")
    file(WRITE ${tree}/DEBIAN/control "${control}")
    execute_process(COMMAND chmod -R go-w,a+rX ${tree} RESULT_VARIABLE failed)
    if(NOT failed)
      execute_process(COMMAND dpkg-deb --root-owner-group -Zgzip -z9 --build ${tree} ${package}
        OUTPUT_QUIET RESULT_VARIABLE failed)
    endif()
    if(failed)
      message(FATAL_ERROR "dpkg-deb --build ${package}: failed")
    endif()
    file(REMOVE_RECURSE ${tree})
  endforeach()
endif()
