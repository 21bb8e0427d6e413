# SPDX-License-Identifier: Apache-2.0
# Read by cpack before it builds the package. cpack stamps every member of
# the package with SOURCE_DATE_EPOCH when that is set; without it, the time of
# the source tree's last commit is used, so that two builds of one commit are
# byte for byte the same. Outside a git checkout the variable stays unset.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH} OR "$ENV{SOURCE_DATE_EPOCH}" STREQUAL "")
  execute_process(
    COMMAND git -C "${CMAKE_CURRENT_LIST_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE quill_commit_time
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE quill_git_result
    ERROR_QUIET)
  if(quill_git_result EQUAL 0 AND quill_commit_time MATCHES "^[0-9]+$")
    set(ENV{SOURCE_DATE_EPOCH} "${quill_commit_time}")
  endif()
endif()
