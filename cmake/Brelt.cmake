# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# Build helpers shared by every directory of the project.

# Our own code builds warning-free.
# On ARM, GCC notes that it passes some C++ types differently since 7.1:
# that matters only when linking with C++ objects of older compilers, and
# every C++ object here is built by one compiler (the module exports C).
function(brelt_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    target_compile_options(${target} PRIVATE -Wno-psabi)
  endif()
endfunction()

# How a test starts a program built for the target: through the emulator on
# a cross build (there is no binfmt_misc), directly otherwise.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " BRELT_EMULATOR)

# brelt_add_test(NAME <name> TARGET <test-executable> [TIMEOUT <s>] [VM])
# Every test runs inside a private sandbox root (scripts/sandbox.sh), so the
# module's fixed paths (/dev/input, sysfs, /data) are the sandbox's own and
# everything a test starts dies with it.
# With VM, a cross build for ARM also registers <name>-vm, labelled "vm":
# the same program run natively on a real 32-bit ARM kernel inside the test
# VM (scripts/vm-run.sh), which takes the sandbox's place. The runner's own
# bound (the test's timeout) comes before ctest's, so that a hung guest is
# reported with what it printed.
function(brelt_add_test)
  cmake_parse_arguments(T "VM" "NAME;TARGET;TIMEOUT" "" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  set(env "BRELT_SOURCE_DIR=${PROJECT_SOURCE_DIR};BRELT_BUILD_DIR=${PROJECT_BINARY_DIR}")
  add_test(NAME ${T_NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/sandbox.sh
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${T_TARGET}>)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT} ENVIRONMENT "${env}")
  if(T_VM AND CMAKE_CROSSCOMPILING AND CMAKE_SYSTEM_PROCESSOR STREQUAL "arm")
    add_test(NAME ${T_NAME}-vm
      COMMAND ${PROJECT_SOURCE_DIR}/scripts/vm-run.sh --timeout ${T_TIMEOUT} $<TARGET_FILE:${T_TARGET}>)
    math(EXPR ctestTimeout "${T_TIMEOUT} + 30")
    set_tests_properties(${T_NAME}-vm PROPERTIES TIMEOUT ${ctestTimeout} LABELS vm ENVIRONMENT "${env}")
  endif()
endfunction()
