# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Run at every build (cmake -P, from cmake/Version.cmake): writes the header
# that names the project's version and the commit the sources are at.
# file(CONFIGURE) leaves the header alone while its text stays the same, so
# nothing that includes it rebuilds needlessly.
# Given: SOURCE_DIR, VERSION, OUTPUT.
include(${CMAKE_CURRENT_LIST_DIR}/Commit.cmake)
brelt_commit(${SOURCE_DIR} commit time)
if(NOT commit)
  set(commit unknown)
endif()
file(CONFIGURE OUTPUT ${OUTPUT} @ONLY CONTENT [[
/* Written by cmake/VersionHeader.cmake at every build. */
#define BRELT_VERSION "@VERSION@"
#define BRELT_COMMIT "@commit@"
/* What strings(1) finds in each deliverable. */
#define BRELT_IDENT "brelt " BRELT_VERSION " (commit " BRELT_COMMIT ")"
]])
