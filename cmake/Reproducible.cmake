# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Builds of one commit are byte-identical wherever and whenever they are
# made (tests/test_reproducible.sh checks the device's build). Debug
# information and __FILE__ name the source and build directories by fixed
# names, so that neither they nor the build ID, which hashes the whole
# file, depend on where the trees lie. The compiler takes the last map
# that matches: the build directory, which often lies inside the source
# directory, comes second.
add_compile_options(-ffile-prefix-map=${PROJECT_SOURCE_DIR}=. -ffile-prefix-map=${PROJECT_BINARY_DIR}=build)
# Installed (and so packed) directories get one mode, whatever the umask.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
  OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
