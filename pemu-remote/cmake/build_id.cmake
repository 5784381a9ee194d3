# Writes the remote agent's build id header: the commit's 40 hexadecimal
# digits for a clean work tree; otherwise the first 40 of a SHA-256 over the
# commit, the uncommitted changes and the untracked sources; without git, over
# the sources themselves. Always followed by "-core-v2". The header is only
# rewritten when the id changes, so an unchanged tree rebuilds nothing.
#
# Build folders inside the tree (this one, and any other folder at its top
# that holds a CMakeCache.txt) are no part of it: their files change while
# they are written, and would make every build a new id.
#
# Inputs: SOURCE_DIR (the tree), BINARY_DIR (the build), OUTPUT (the header
# to write).

set(suffix "-core-v2")
set(id "")
set(builds "")
if(DEFINED BINARY_DIR)
  file(RELATIVE_PATH build_in_tree ${SOURCE_DIR} ${BINARY_DIR})
  if(NOT build_in_tree STREQUAL "" AND NOT build_in_tree MATCHES "^\\.\\.")
    list(APPEND builds ${build_in_tree})
  endif()
endif()
file(GLOB top LIST_DIRECTORIES true RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/*)
foreach(name IN LISTS top)
  if(IS_DIRECTORY ${SOURCE_DIR}/${name} AND EXISTS ${SOURCE_DIR}/${name}/CMakeCache.txt)
    list(APPEND builds ${name})
  endif()
endforeach()
set(outside_build "")
if(builds)
  list(REMOVE_DUPLICATES builds)
  set(outside_build -- .)
  foreach(name IN LISTS builds)
    list(APPEND outside_build ":(exclude)${name}")
  endforeach()
endif()

find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --verify HEAD
    OUTPUT_VARIABLE commit OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE commit_status ERROR_QUIET)
  if(commit_status EQUAL 0 AND commit MATCHES "^[0-9a-f]+$")
    execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} status --porcelain --untracked-files=all
      ${outside_build}
      OUTPUT_VARIABLE status RESULT_VARIABLE status_status ERROR_QUIET)
    if(status_status EQUAL 0 AND status STREQUAL "" AND commit MATCHES "^[0-9a-f]+$")
      string(LENGTH "${commit}" commit_length)
      if(commit_length EQUAL 40)
        set(id "${commit}")
      endif()
    endif()
    if(id STREQUAL "")
      set(scratch ${OUTPUT}.diff)
      execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} diff HEAD --binary
        OUTPUT_FILE ${scratch} ERROR_QUIET)
      file(SHA256 ${scratch} diff_digest)
      file(REMOVE ${scratch})
      execute_process(COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} ls-files --others --exclude-standard
        ${outside_build}
        OUTPUT_VARIABLE untracked ERROR_QUIET)
      string(REPLACE "\n" ";" untracked "${untracked}")
      set(manifest "${commit}\n${diff_digest}\n")
      foreach(name IN LISTS untracked)
        if(name STREQUAL "" OR IS_DIRECTORY ${SOURCE_DIR}/${name})
          continue()
        endif()
        file(SHA256 ${SOURCE_DIR}/${name} file_digest)
        string(APPEND manifest "${name}\n${file_digest}\n")
      endforeach()
      string(SHA256 digest "${manifest}")
      string(SUBSTRING "${digest}" 0 40 id)
    endif()
  endif()
endif()

if(id STREQUAL "")
  file(GLOB_RECURSE sources LIST_DIRECTORIES false RELATIVE ${SOURCE_DIR}
    ${SOURCE_DIR}/CMakeLists.txt ${SOURCE_DIR}/cmake/*
    ${SOURCE_DIR}/pemu-remote/* ${SOURCE_DIR}/pemu-proto/* ${SOURCE_DIR}/pemu-platform/*
    ${SOURCE_DIR}/pemu-pty/*)
  list(SORT sources)
  set(manifest "")
  foreach(name IN LISTS sources)
    file(SHA256 ${SOURCE_DIR}/${name} file_digest)
    string(APPEND manifest "${name}\n${file_digest}\n")
  endforeach()
  string(SHA256 digest "${manifest}")
  string(SUBSTRING "${digest}" 0 40 id)
endif()

set(content "#pragma once\n// Generated on every build; do not edit.\n#define PEMU_REMOTE_BUILD_ID \"${id}${suffix}\"\n")
set(old "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} old)
endif()
if(NOT old STREQUAL content)
  file(WRITE ${OUTPUT} "${content}")
endif()
