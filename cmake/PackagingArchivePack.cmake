# Run by cpack once it has made the device archive, before it copies it out
# (CPACK_POST_BUILD_SCRIPTS). cpack packs the staged files in the order the
# file system lists them, with their owners, modes and times, so that the
# archive would depend on the file system, the user and the umask of the
# build. It is packed again here from the same staged files: sorted by name,
# owned by root, no write permission beyond the owner's, every time the
# packages' one (PackagingPerGenerator.cmake), compressed without a name or
# time stamp.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()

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
