# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Run by cpack after it has staged a package's files and before it makes
# the package (CPACK_PRE_BUILD_SCRIPTS), once per generator. The device
# archive unpacks at the device's root: system/ is the device's /system;
# ramdisk/ holds what belongs in the boot image's ramdisk, which init reads
# before /system is mounted (the init fragment), so that it cannot be
# mistaken for a file of /system. Where the build made a static agent, that
# is the archive's agent: the device's userland has no glibc to load the
# other one.
if(NOT CPACK_GENERATOR STREQUAL "TGZ")
  return()
endif()

set(top ${CPACK_TEMPORARY_DIRECTORY})
set(system ${top}${CPACK_PACKAGING_INSTALL_PREFIX})
if(IS_DIRECTORY ${system}/ramdisk)
  file(RENAME ${system}/ramdisk ${top}/ramdisk)
endif()
if(EXISTS ${system}/bin/agent-static)
  file(RENAME ${system}/bin/agent-static ${system}/bin/agent)
endif()
