# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# The board's values: what the sensors module looks for on the device. The
# module reads no configuration at run time, so a board whose chip, driver
# or sensor daemon lies elsewhere gets a module built for it:
#
#   BRELT_CHIP_SYSFS_DIR        the proximity chip's sysfs directory, with its
#                               files name, enable and show
#   BRELT_PROXIMITY_INPUT_NAME  the name the chip's input device reports
#                               (EVIOCGNAME), by which the module finds it
#   BRELT_SENSORS_PIPE_DIR      the directory of the sensor daemon's FIFOs,
#                               fifo_cmd and fifo_dat
#   BRELT_BOARD                 the module's board name: its file is
#                               sensors.<board>.so, which the platform's loader
#                               picks by the board's ro.hardware
#
# This is the one place that spells them. Configuring records them in
# board.h (target brelt_board: the module, sensorhost, the simulated chip
# and daemon, tests, benchmarks, fuzz targets), in board.env (sourced by the
# scripts) and in the init fragment made from etc/init.brelt.rc.in.

set(brelt_default_chip_sysfs_dir /sys/devices/platform/i2c-gpio.6/i2c-6/6-0044)
set(brelt_default_proximity_input_name proximity)
set(brelt_default_sensors_pipe_dir /data/misc/sens)
set(brelt_default_board brelt)

set(BRELT_CHIP_SYSFS_DIR ${brelt_default_chip_sysfs_dir} CACHE STRING
  "The proximity chip's sysfs directory (files name, enable, show)")
set(BRELT_PROXIMITY_INPUT_NAME ${brelt_default_proximity_input_name} CACHE STRING
  "The name of the proximity chip's input device")
set(BRELT_SENSORS_PIPE_DIR ${brelt_default_sensors_pipe_dir} CACHE STRING
  "The directory of the sensor daemon's FIFOs (fifo_cmd, fifo_dat)")
set(BRELT_BOARD ${brelt_default_board} CACHE STRING
  "The module's board name: the module is sensors.<board>.so")

# The values go into C strings, the init fragment (whose words init splits
# at blanks) and shell scripts: only characters none of them treats
# specially.
foreach(var BRELT_CHIP_SYSFS_DIR BRELT_SENSORS_PIPE_DIR)
  if(NOT ${var} MATCHES "^(/[A-Za-z0-9_.,+:@-]+)+$" OR ${var} MATCHES "/\\.\\.?(/|$)")
    message(FATAL_ERROR "${var} \"${${var}}\" is not an absolute path of letters, digits and _.,+:@- "
      "(no trailing /, no empty, . or .. part)")
  endif()
endforeach()
string(LENGTH "${BRELT_PROXIMITY_INPUT_NAME}" brelt_input_name_length)
# The module reads at most 79 bytes of a device's name.
if(NOT BRELT_PROXIMITY_INPUT_NAME MATCHES "^[A-Za-z0-9 _.,+/()@-]+$" OR brelt_input_name_length GREATER 79)
  message(FATAL_ERROR "BRELT_PROXIMITY_INPUT_NAME \"${BRELT_PROXIMITY_INPUT_NAME}\" is not 1 to 79 letters, "
    "digits, blanks and _.,+/()@-")
endif()
if(NOT BRELT_BOARD MATCHES "^[A-Za-z0-9_][A-Za-z0-9_.-]*$")
  message(FATAL_ERROR "BRELT_BOARD \"${BRELT_BOARD}\" is not a name for the file sensors.<board>.so "
    "(letters, digits and _.-, not beginning with . or -)")
endif()
# The tests plant the chip's files in the tmpfs that the sandbox and the
# test VM lay over /sys/devices/platform, and make and remove the pipes'
# directory and its parent in /data, which both give each test empty.
if(BUILD_TESTING OR BRELT_FUZZ)
  if(NOT BRELT_CHIP_SYSFS_DIR MATCHES "^/sys/devices/platform/")
    message(FATAL_ERROR "BRELT_CHIP_SYSFS_DIR \"${BRELT_CHIP_SYSFS_DIR}\": the tests emulate the chip only "
      "below /sys/devices/platform/; build another without them (-DBUILD_TESTING=OFF)")
  endif()
  if(NOT BRELT_SENSORS_PIPE_DIR MATCHES "^/data/")
    message(FATAL_ERROR "BRELT_SENSORS_PIPE_DIR \"${BRELT_SENSORS_PIPE_DIR}\": the tests make the pipes only "
      "below /data/; build another without them (-DBUILD_TESTING=OFF)")
  endif()
endif()

set(brelt_board_dir ${PROJECT_BINARY_DIR}/board)
configure_file(${CMAKE_CURRENT_LIST_DIR}/board.h.in ${brelt_board_dir}/board.h @ONLY)
configure_file(${CMAKE_CURRENT_LIST_DIR}/board.env.in ${PROJECT_BINARY_DIR}/board.env @ONLY)
configure_file(${PROJECT_SOURCE_DIR}/etc/init.brelt.rc.in ${PROJECT_BINARY_DIR}/init.brelt.rc @ONLY)
add_library(brelt_board INTERFACE)
target_include_directories(brelt_board INTERFACE ${brelt_board_dir})
