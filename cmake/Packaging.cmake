# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Packages of the device component, made by cpack from the install rules:
# an archive laid out as the device's /system, and a Debian package where
# the build's architecture has a Debian name.

# Debian's name for the architecture the build produces code for; empty
# where Debian has none (an NDK build, for one).
set(BRELT_DEB_ARCH_arm-linux-gnueabihf armhf)
set(BRELT_DEB_ARCH_x86_64-linux-gnu amd64)
set(BRELT_DEB_ARCH_aarch64-linux-gnu arm64)
set(BRELT_DEB_ARCH "${BRELT_DEB_ARCH_${CMAKE_LIBRARY_ARCHITECTURE}}")
# cpack quietly leaves the dependencies out when dpkg-shlibdeps is missing;
# no Debian package then, rather than one that installs without its libraries.
if(BRELT_DEB_ARCH)
  find_program(BRELT_DPKG_SHLIBDEPS dpkg-shlibdeps)
  if(NOT BRELT_DPKG_SHLIBDEPS)
    message(WARNING "dpkg-shlibdeps (package dpkg-dev) not found: no Debian package, only the archive")
    set(BRELT_DEB_ARCH "")
  endif()
endif()
if(BRELT_DEB_ARCH)
  set(BRELT_PACKAGE_ARCH ${BRELT_DEB_ARCH})
  set(CPACK_GENERATOR TGZ DEB)
else()
  set(BRELT_PACKAGE_ARCH ${CMAKE_SYSTEM_PROCESSOR})
  set(CPACK_GENERATOR TGZ)
endif()

set(CPACK_PACKAGE_NAME brelt)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "brelt maintainers <maintainers@users.noreply.c-seed-5df1620c.example>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Bluetooth pairing agent and sensors hardware module")
set(CPACK_STRIP_FILES ON)

# Only what a device image needs; the simulations and the host sensor
# service (component "tools") are installed with cmake --install.
set(CPACK_COMPONENTS_ALL device)
set(CPACK_COMPONENT_DEVICE_DISPLAY_NAME "agent and sensors.${BRELT_BOARD}.so")
set(CPACK_COMPONENT_DEVICE_DESCRIPTION
  "The pairing agent for the org.corvane Bluetooth daemon, with its manual,\nand the sensors hardware module sensors.${BRELT_BOARD}.so.")

# The archive unpacks at the device's root: system/bin/agent,
# system/lib/hw/sensors.<board>.so (the prefix is set per generator below),
# and ramdisk/init.brelt.rc for the boot image's ramdisk.
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_DEVICE_FILE_NAME brelt-device-${PROJECT_VERSION}-${BRELT_PACKAGE_ARCH})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackagingPerGenerator.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BRELT_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME brelt-device)
# The changelog's latest entry is the version packaged (nothing else checks).
file(STRINGS ${CMAKE_CURRENT_LIST_DIR}/deb/changelog brelt_changelog_top LIMIT_COUNT 1)
if(NOT brelt_changelog_top MATCHES "^${CPACK_DEBIAN_DEVICE_PACKAGE_NAME} \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "cmake/deb/changelog: its first entry is not version ${PROJECT_VERSION}: ${brelt_changelog_top}")
endif()
# The dependencies, with their least versions, come from the libraries the
# package's programs and module load (dpkg-shlibdeps; the module finds
# Debian's liblog through its RUNPATH).
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# What Debian's packages carry besides the installed files: compressed
# manual pages, copyright, changelog, lintian's overrides.
# The archive's own layout: the ramdisk's files beside system/, the static
# agent as the device's agent.
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackagingDebFiles.cmake
  ${CMAKE_CURRENT_LIST_DIR}/PackagingArchiveFiles.cmake)
# The same files give the same archive, byte for byte.
set(CPACK_POST_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/PackagingReproducible.cmake)

include(CPack)
