# Read by cpack once per generator: the archive holds the device's /system
# tree; the Debian package keeps cpack's /usr.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX /system)
elseif(CPACK_GENERATOR STREQUAL "DEB")
  # dpkg-shlibdeps takes the build machine's architecture unless told: on a
  # cross build it would read the ARM files with the host's objdump and the
  # libraries' symbol lists as the host's.
  set(ENV{DEB_HOST_ARCH} ${CPACK_DEBIAN_PACKAGE_ARCHITECTURE})
endif()
