# Packages of the device component, made by cpack from the install rules:
# an archive laid out as the device's /system, and a Debian package where
# the build's architecture has a Debian name.

# Debian's name for the architecture the build produces code for; empty
# where Debian has none (an NDK build, for one).
set(BRELT_DEB_ARCH_arm-linux-gnueabihf armhf)
set(BRELT_DEB_ARCH_x86_64-linux-gnu amd64)
set(BRELT_DEB_ARCH_aarch64-linux-gnu arm64)
set(BRELT_DEB_ARCH "${BRELT_DEB_ARCH_${CMAKE_LIBRARY_ARCHITECTURE}}")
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
set(CPACK_COMPONENT_DEVICE_DISPLAY_NAME "agent and sensors.brelt.so")
set(CPACK_COMPONENT_DEVICE_DESCRIPTION
  "The agent program with its manual and the sensors hardware module sensors.brelt.so.")

# The archive unpacks at the device's root: system/bin/agent,
# system/lib/hw/sensors.brelt.so (the prefix is set per generator below).
set(CPACK_ARCHIVE_COMPONENT_INSTALL ON)
set(CPACK_ARCHIVE_DEVICE_FILE_NAME brelt-device-${PROJECT_VERSION}-${BRELT_PACKAGE_ARCH})
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
set(CPACK_PROJECT_CONFIG_FILE ${CMAKE_CURRENT_LIST_DIR}/PackagingPerGenerator.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE ${BRELT_DEB_ARCH})
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_DEVICE_PACKAGE_NAME brelt-device)
# The agent needs libdbus; the module needs Debian's build of Android's log
# library, which it finds through its RUNPATH.
set(CPACK_DEBIAN_DEVICE_PACKAGE_DEPENDS "libc6, libgcc-s1, libstdc++6, libdbus-1-3, android-liblog")

include(CPack)
