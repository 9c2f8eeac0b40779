# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Read by cpack once per generator: the archive holds the device's /system
# tree; the Debian package keeps cpack's /usr.

# Packages of one commit are the same whenever they are made: their files
# and headers carry the commit's time, or SOURCE_DATE_EPOCH's where the
# caller sets it. cpack's Debian generator reads the variable itself; the
# archive gets it in PackagingReproducible.cmake. From a tree that
# is no git checkout, without the variable, packages carry the time they
# are made.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  include(${CMAKE_CURRENT_LIST_DIR}/Commit.cmake)
  brelt_commit(${CMAKE_CURRENT_LIST_DIR}/.. commit time)
  if(time)
    set(ENV{SOURCE_DATE_EPOCH} ${time})
  endif()
endif()
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX /system)
  # The device component alone, packed from what the staging directory
  # holds once PackagingArchiveFiles.cmake has laid it out (an archive of
  # components would pack the installed file list instead).
  set(CPACK_ARCHIVE_COMPONENT_INSTALL OFF)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 brelt_build_dir)
  set(CPACK_INSTALL_CMAKE_PROJECTS ${brelt_build_dir} ${CPACK_PACKAGE_NAME} device /)
  set(CPACK_PACKAGE_FILE_NAME ${CPACK_ARCHIVE_DEVICE_FILE_NAME})
elseif(CPACK_GENERATOR STREQUAL "DEB")
  # dpkg-shlibdeps takes the build machine's architecture unless told: on a
  # cross build it would read the ARM files with the host's objdump and the
  # libraries' symbol lists as the host's.
  set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()
