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
  # cpack gives the Debian package's three members the modes the umask gave
  # their files; they get 0644 here, as dpkg-deb gives them. The package is
  # an ar archive: "!<arch>\n", then per member a 60-byte header (name 16,
  # time 12, owner 6, group 6, mode 8, size 10, "`\n") and the data, padded
  # to an even length.
  string(REPEAT . 48 before_size)
  foreach(package IN LISTS CPACK_PACKAGE_FILES)
    file(WRITE ${package}.mode "100644  ")
    file(SIZE ${package} end)
    set(offset 8)
    while(offset LESS end)
      file(READ ${package} header OFFSET ${offset} LIMIT 60)
      if(NOT header MATCHES "^${before_size}([0-9]+) *`\n$")
        message(FATAL_ERROR "${package}: no ar member header at byte ${offset}")
      endif()
      math(EXPR mode_offset "${offset} + 40")
      execute_process(COMMAND dd of=${package} bs=1 seek=${mode_offset} conv=notrunc status=none
        INPUT_FILE ${package}.mode RESULT_VARIABLE failed)
      if(failed)
        message(FATAL_ERROR "${package}: could not set the mode of the member at byte ${offset}")
      endif()
      math(EXPR offset "${offset} + 60 + (${CMAKE_MATCH_1} + 1) / 2 * 2")
    endwhile()
    file(REMOVE ${package}.mode)
  endforeach()
endif()
