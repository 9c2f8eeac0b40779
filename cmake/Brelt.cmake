# Build helpers shared by every directory of the project.

# Our own code builds warning-free.
function(brelt_strict target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Werror)
endfunction()

# How a test starts a program built for the target: through the emulator on
# a cross build (there is no binfmt_misc), directly otherwise.
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " BRELT_EMULATOR)

# brelt_add_test(NAME <name> TARGET <test-executable> [TIMEOUT <s>])
# Every test runs inside a private sandbox root (scripts/sandbox.sh), so the
# module's fixed paths (/dev/input, sysfs, /data) are the sandbox's own and
# everything a test starts dies with it.
function(brelt_add_test)
  cmake_parse_arguments(T "" "NAME;TARGET;TIMEOUT" "" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 600)
  endif()
  add_test(NAME ${T_NAME}
    COMMAND ${PROJECT_SOURCE_DIR}/scripts/sandbox.sh
            ${CMAKE_CROSSCOMPILING_EMULATOR} $<TARGET_FILE:${T_TARGET}>)
  set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT}
    ENVIRONMENT "BRELT_SOURCE_DIR=${PROJECT_SOURCE_DIR};BRELT_BUILD_DIR=${PROJECT_BINARY_DIR}")
endfunction()
