# SPDX-FileCopyrightText: 2026 The brelt authors
# SPDX-License-Identifier: Apache-2.0

# brelt_commit(<dir> <hash-var> <time-var>): the commit a source tree is
# checked out at, asked of git. <hash-var> gets its abbreviated hash, with
# "-dirty" appended when tracked files differ from it (untracked files do
# not count); <time-var> its commit time in seconds since the epoch. Both
# are empty where <dir> is not the top of a git checkout (a tree unpacked
# from an archive, a machine without git, a checkout git refuses to read),
# so that a git repository around such a tree is never taken for its own.
# Used at build time (cmake/VersionHeader.cmake) and by cpack
# (cmake/PackagingPerGenerator.cmake), not at configure time, so that a
# commit made since the last configure shows.
function(brelt_commit dir hash_var time_var)
  set(hash "")
  set(time "")
  find_program(BRELT_GIT git)
  if(BRELT_GIT)
    execute_process(COMMAND ${BRELT_GIT} -C ${dir} rev-parse --show-toplevel
      OUTPUT_VARIABLE top RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    file(REAL_PATH ${dir} real_dir)
    if(NOT failed)
      file(REAL_PATH ${top} top)
    endif()
    if(NOT failed AND top STREQUAL real_dir)
      execute_process(COMMAND ${BRELT_GIT} -C ${dir} log -1 "--format=%h %ct" --abbrev=10
        OUTPUT_VARIABLE head RESULT_VARIABLE failed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      execute_process(COMMAND ${BRELT_GIT} -C ${dir} status --porcelain --untracked-files=no
        OUTPUT_VARIABLE changes RESULT_VARIABLE status_failed ERROR_QUIET)
      if(NOT failed AND NOT status_failed AND head MATCHES "^([0-9a-f]+) ([0-9]+)$")
        set(hash ${CMAKE_MATCH_1})
        set(time ${CMAKE_MATCH_2})
        if(changes)
          string(APPEND hash -dirty)
        endif()
      endif()
    endif()
  endif()
  set(${hash_var} ${hash} PARENT_SCOPE)
  set(${time_var} ${time} PARENT_SCOPE)
endfunction()
