# Read by cpack once per generator: the archive holds the device's /system
# tree; the Debian package keeps cpack's /usr.
if(CPACK_GENERATOR STREQUAL "TGZ")
  set(CPACK_PACKAGING_INSTALL_PREFIX /system)
endif()
