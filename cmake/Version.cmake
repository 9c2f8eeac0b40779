# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# The project's version and the commit the sources are at, for the
# deliverables to carry: targets link brelt_version and include
# "brelt_version.h". The header is written at every build, not at
# configure time, so that a commit made since the last configure shows;
# it is rewritten only when its text changes (the byproduct lets Ninja see
# that it did not, and rebuild nothing).
set(BRELT_VERSION_HEADER ${PROJECT_BINARY_DIR}/version/brelt_version.h)
add_custom_target(brelt_version_header
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DVERSION=${PROJECT_VERSION}
          -DOUTPUT=${BRELT_VERSION_HEADER} -P ${CMAKE_CURRENT_LIST_DIR}/VersionHeader.cmake
  BYPRODUCTS ${BRELT_VERSION_HEADER}
  VERBATIM)
add_library(brelt_version INTERFACE)
target_include_directories(brelt_version INTERFACE ${PROJECT_BINARY_DIR}/version)
add_dependencies(brelt_version brelt_version_header)
