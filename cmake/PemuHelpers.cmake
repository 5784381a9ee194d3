# Shared build settings for every target of the tree.

# The main of every fuzz target's replay program.
set(PEMU_FUZZ_REPLAY_MAIN ${CMAKE_CURRENT_LIST_DIR}/fuzz_replay_main.cpp)

set(PEMU_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wcast-align -Wunused -Woverloaded-virtual -Wnull-dereference
    -Wimplicit-fallthrough -Wconversion -Wsign-conversion
    # A dropped must-use result is an error in every build, not only -Werror.
    -Werror=unused-result)
if(PEMU_WERROR)
  list(APPEND PEMU_WARNINGS -Werror)
endif()

set(PEMU_SANITIZER_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
# The standard library's own checks (indexes, front() of an empty container
# and the like): no runtime of their own, and safe to mix with code built
# without them.
set(PEMU_SANITIZER_DEFINES _GLIBCXX_ASSERTIONS)

# pemu_target_defaults(<target>): warnings and sanitizer flags.
function(pemu_target_defaults target)
  target_compile_options(${target} PRIVATE ${PEMU_WARNINGS})
  if(PEMU_SANITIZE)
    target_compile_options(${target} PRIVATE ${PEMU_SANITIZER_FLAGS})
    target_compile_definitions(${target} PRIVATE ${PEMU_SANITIZER_DEFINES})
    target_link_options(${target} PRIVATE ${PEMU_SANITIZER_FLAGS})
  endif()
endfunction()

# pemu_library(<name> SOURCES ... [PUBLIC_DEPS ...] [PRIVATE_DEPS ...])
# One library per folder, headers under include/.
function(pemu_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  add_library(${name} STATIC ${ARG_SOURCES})
  target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${ARG_PUBLIC_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  pemu_target_defaults(${name})
  if(PEMU_LIB_UNITY_BATCH GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${PEMU_LIB_UNITY_BATCH})
  endif()
  if(PEMU_SANITIZE)
    # Sanitized code in a static library needs the runtime at every link.
    target_link_options(${name} INTERFACE ${PEMU_SANITIZER_FLAGS})
  endif()
endfunction()

# pemu_program(<name> SOURCES ... [DEPS ...])
function(pemu_program name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  pemu_target_defaults(${name})
endfunction()

# pemu_tests(<name> LABEL <label>... SOURCES ... [DEPS ...] [SANITIZE])
# A GoogleTest executable beside its library; SANITIZE puts it in the
# sanitizer configuration that the test command also runs.
function(pemu_tests name)
  if(NOT PEMU_BUILD_TESTS)
    return()
  endif()
  # LABEL takes one label or several.
  cmake_parse_arguments(ARG "SANITIZE" "" "LABEL;SOURCES;DEPS" ${ARGN})
  # The sanitizer configuration holds only the tests that asked for it, so
  # its ctest runs exactly those.
  if(PEMU_SANITIZE AND NOT ARG_SANITIZE)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
  pemu_target_defaults(${name})
  target_precompile_headers(${name} REUSE_FROM pemu_test_pch)
  # The same flags as the shared header, which g++ takes only when they match.
  target_compile_options(${name} PRIVATE ${PEMU_TEST_PCH_WARNINGS} ${PEMU_TEST_OPTIMIZE})
  if(PEMU_TEST_UNITY_BATCH GREATER 0)
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON
      UNITY_BUILD_BATCH_SIZE ${PEMU_TEST_UNITY_BATCH})
  endif()
  list(GET ARG_LABEL 0 first_label)
  # Listed when ctest starts rather than after every link: a link then ends
  # without running the program it made.
  gtest_discover_tests(${name}
    PROPERTIES LABELS "${first_label}"
    DISCOVERY_MODE PRE_TEST
    DISCOVERY_TIMEOUT 60)
  list(LENGTH ARG_LABEL label_count)
  if(label_count GREATER 1)
    # The discovered tests' properties cannot carry a list, so a file read
    # after the discovered tests gives them every label.
    set(labels_file ${CMAKE_CURRENT_BINARY_DIR}/${name}_labels.cmake)
    file(WRITE ${labels_file}
      "foreach(t IN LISTS ${name}_TESTS)\n"
      "  set_tests_properties(\"\${t}\" PROPERTIES LABELS \"${ARG_LABEL}\")\n"
      "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${labels_file})
  endif()
  if(ARG_SANITIZE)
    add_dependencies(pemu_sanitized_tests ${name})
  endif()
endfunction()

# pemu_bin_program(<target>): a program the daemon runs from its own folder
# also goes to build/bin/ (a copy, so that tests keep finding it beside its
# sources' build folder) and into the install prefix's bin/.
function(pemu_bin_program target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/bin
    COMMAND ${CMAKE_COMMAND} -E copy_if_different $<TARGET_FILE:${target}> ${CMAKE_BINARY_DIR}/bin/
    VERBATIM)
  install(TARGETS ${target} RUNTIME DESTINATION bin)
endfunction()

# pemu_test_program(<name> SOURCES ... [DEPS ...]): a test-only tool (probe),
# built with the tests and never installed. The test programs that run it
# depend on it, so the sanitizer configuration builds it only when one of its
# tests needs it.
function(pemu_test_program name)
  if(NOT PEMU_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS})
  pemu_target_defaults(${name})
endfunction()

# pemu_fuzzer(<name> SOURCES ... [DEPS ...] [LABEL <label>]): one fuzz
# target. With clang (PEMU_BUILD_FUZZ) it is a libFuzzer program; with the
# tests it is also <name>_replay, the same source built with the project's
# warnings and the replay driver, which ctest runs (labels `fuzz` and
# <label>) over the saved corpus in fuzz/corpus/<name>/ beside the source.
# Every replay also runs in the sanitizer configuration: each reads input
# from outside by construction.
function(pemu_fuzzer name)
  cmake_parse_arguments(ARG "" "LABEL" "SOURCES;DEPS" ${ARGN})
  if(PEMU_BUILD_FUZZ)
    add_executable(${name} ${ARG_SOURCES})
    target_link_libraries(${name} PRIVATE ${ARG_DEPS})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  endif()
  if(NOT PEMU_BUILD_TESTS OR PEMU_BUILD_FUZZ)
    return()
  endif()
  set(replay ${name}_replay)
  add_executable(${replay} ${ARG_SOURCES} ${PEMU_FUZZ_REPLAY_MAIN})
  target_link_libraries(${replay} PRIVATE ${ARG_DEPS})
  pemu_target_defaults(${replay})
  list(GET ARG_SOURCES 0 first)
  get_filename_component(fuzz_dir ${first} DIRECTORY)
  add_test(NAME ${replay} COMMAND ${replay} ${fuzz_dir}/corpus/${name})
  set_tests_properties(${replay} PROPERTIES LABELS "fuzz;${ARG_LABEL}")
  add_dependencies(pemu_sanitized_tests ${replay})
endfunction()

function(_pemu_folder_test name program labels sources deps sanitize_flag)
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  pemu_tests(${program} LABEL "${labels}" SOURCES ${sources}
    DEPS ${name} ${deps} ${sanitize_flag})
  if(NOT TARGET ${program})
    return()
  endif()
  target_include_directories(${program} PRIVATE ${dir}/tests ${dir}/src)
endfunction()

# pemu_folder_library(<name> LABEL <label> [PUBLIC_DEPS ...] [PRIVATE_DEPS ...]
#                     [TEST_DEPS ...] [SANITIZE])
# The usual shape of a folder: sources in src/ (recursively), public headers in
# include/, GoogleTest files in tests/ (one test program <name>_tests), and
# libFuzzer targets in fuzz/ (one program per fuzz_<what>.cpp file). Files are
# found by globbing, so adding a source never edits a CMakeLists.txt.
# SANITIZE puts the tests in the sanitizer
# configuration: kept for the code that reads input from outside, since that
# configuration's build is as long as it is wide.
function(pemu_folder_library name)
  cmake_parse_arguments(ARG "SANITIZE" "LABEL"
    "PUBLIC_DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${dir}/src/*.cpp ${dir}/src/*.c)
  if(sources)
    pemu_library(${name} SOURCES ${sources}
      PUBLIC_DEPS ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
    target_include_directories(${name} PRIVATE ${dir}/src)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${dir}/include)
    target_link_libraries(${name} INTERFACE ${ARG_PUBLIC_DEPS})
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  if(tests AND PEMU_BUILD_TESTS)
    set(labels ${ARG_LABEL})
    if(ARG_SANITIZE)
      set(sanitize_flag SANITIZE)
    else()
      set(sanitize_flag)
    endif()
    _pemu_folder_test(${name} ${name}_tests "${labels}" "${tests}" "${ARG_TEST_DEPS}" "${sanitize_flag}")
  endif()

  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/fuzz_*.cpp)
  foreach(fuzzer IN LISTS fuzzers)
    get_filename_component(fname ${fuzzer} NAME_WE)
    pemu_fuzzer(${fname} SOURCES ${fuzzer} DEPS ${name} LABEL ${ARG_LABEL})
  endforeach()
endfunction()

# pemu_layer(<name> AREAS <area>... [USES <layer>...] [PUBLIC_DEPS ...]
#            [PRIVATE_DEPS ...])
# One layer of a library split by area (the engine): the sources of
# src/<area>/ for each named area, the shared include/ folder, and the
# layers below it that it may use (USES, each defined before it, so that the
# layers cannot form a cycle). Every area belongs to exactly one layer;
# pemu_layered_tests checks that none was left out.
function(pemu_layer name)
  cmake_parse_arguments(ARG "" "" "AREAS;USES;PUBLIC_DEPS;PRIVATE_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  get_property(known DIRECTORY PROPERTY PEMU_LAYERS)
  foreach(used IN LISTS ARG_USES)
    if(NOT used IN_LIST known)
      message(FATAL_ERROR "layer ${name} uses ${used}, which is not a layer defined before it")
    endif()
  endforeach()
  get_property(assigned DIRECTORY PROPERTY PEMU_LAYER_AREAS)
  set(sources)
  foreach(area IN LISTS ARG_AREAS)
    if(area IN_LIST assigned)
      message(FATAL_ERROR "area ${area} is named by two layers")
    endif()
    if(NOT IS_DIRECTORY ${dir}/src/${area} AND NOT IS_DIRECTORY ${dir}/include/pemu/engine/${area})
      message(FATAL_ERROR "layer ${name} names area ${area}, which has no folder")
    endif()
    file(GLOB_RECURSE area_sources CONFIGURE_DEPENDS ${dir}/src/${area}/*.cpp ${dir}/src/${area}/*.c)
    list(APPEND sources ${area_sources})
    set_property(DIRECTORY APPEND PROPERTY PEMU_LAYER_AREAS ${area})
    set_property(DIRECTORY PROPERTY PEMU_LAYER_OF_${area} ${name})
  endforeach()
  pemu_library(${name} SOURCES ${sources}
    PUBLIC_DEPS ${ARG_USES} ${ARG_PUBLIC_DEPS} PRIVATE_DEPS ${ARG_PRIVATE_DEPS})
  target_include_directories(${name} PRIVATE ${dir}/src)
  set_property(DIRECTORY APPEND PROPERTY PEMU_LAYERS ${name})
endfunction()

# pemu_layered_tests(<prefix> [AREA_LABELS <area>=<label> ...] [TEST_DEPS ...])
# After the last pemu_layer: fails the configure on an area folder of src/,
# include/pemu/engine/ or tests/ that no layer names (a new area must be
# placed, never dropped), then makes one test program per folder of tests/
# (<prefix>_<area>_tests, labelled by its folder and AREA_LABELS) that links
# the layers its files include, found from their includes of
# "pemu/engine/<area>/" (and of the fixtures they take from other folders of
# tests/). Files directly in tests/ are helpers shared by every area. The
# fuzz targets of fuzz/ link the target <prefix>, the whole library.
function(pemu_layered_tests prefix)
  cmake_parse_arguments(ARG "" "" "AREA_LABELS;TEST_DEPS" ${ARGN})
  set(dir ${CMAKE_CURRENT_SOURCE_DIR})
  file(GLOB fuzzers CONFIGURE_DEPENDS ${dir}/fuzz/fuzz_*.cpp)
  foreach(fuzzer IN LISTS fuzzers)
    get_filename_component(fname ${fuzzer} NAME_WE)
    pemu_fuzzer(${fname} SOURCES ${fuzzer} DEPS ${prefix})
  endforeach()
  get_property(assigned DIRECTORY PROPERTY PEMU_LAYER_AREAS)
  foreach(root IN ITEMS src include/pemu/engine)
    file(GLOB folders LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/${root}/*)
    foreach(folder IN LISTS folders)
      get_filename_component(area ${folder} NAME)
      if(IS_DIRECTORY ${folder} AND NOT area IN_LIST assigned)
        message(FATAL_ERROR "${folder}: area ${area} belongs to no layer; "
          "name it in the layer table of ${dir}/CMakeLists.txt")
      endif()
    endforeach()
  endforeach()
  if(NOT PEMU_BUILD_TESTS)
    return()
  endif()
  file(GLOB helpers CONFIGURE_DEPENDS ${dir}/tests/*.cpp)
  add_custom_target(${prefix}_tests)
  file(GLOB areas LIST_DIRECTORIES true CONFIGURE_DEPENDS ${dir}/tests/*)
  foreach(area_dir IN LISTS areas)
    if(NOT IS_DIRECTORY ${area_dir})
      continue()
    endif()
    get_filename_component(area ${area_dir} NAME)
    file(GLOB_RECURSE area_tests CONFIGURE_DEPENDS ${area_dir}/*.cpp)
    if(NOT area_tests)
      continue()
    endif()
    if(NOT area IN_LIST assigned)
      message(FATAL_ERROR "${area_dir}: area ${area} belongs to no layer; "
        "name it in the layer table of ${dir}/CMakeLists.txt")
    endif()
    get_property(layers DIRECTORY PROPERTY PEMU_LAYER_OF_${area})
    # The files to read: this folder's, and every fixture of tests/ they
    # include, until no new one turns up.
    file(GLOB_RECURSE pending ${area_dir}/*.cpp ${area_dir}/*.hpp)
    set(read)
    while(pending)
      list(POP_FRONT pending file)
      list(APPEND read ${file})
      file(STRINGS ${file} includes REGEX "^#include \"")
      foreach(line IN LISTS includes)
        if(line MATCHES "^#include \"pemu/engine/([a-z_]+)/")
          get_property(layer DIRECTORY PROPERTY PEMU_LAYER_OF_${CMAKE_MATCH_1})
          if(layer)
            list(APPEND layers ${layer})
          endif()
        elseif(line MATCHES "^#include \"([^\"]+)\"")
          get_filename_component(file_dir ${file} DIRECTORY)
          foreach(candidate IN ITEMS ${file_dir}/${CMAKE_MATCH_1} ${dir}/tests/${CMAKE_MATCH_1})
            get_filename_component(candidate ${candidate} ABSOLUTE)
            if(EXISTS ${candidate} AND NOT candidate IN_LIST read AND NOT candidate IN_LIST pending)
              list(APPEND pending ${candidate})
            endif()
          endforeach()
        endif()
      endforeach()
    endwhile()
    list(REMOVE_DUPLICATES layers)
    set(area_labels ${area})
    foreach(extra IN LISTS ARG_AREA_LABELS)
      if(extra MATCHES "^${area}=(.+)$")
        list(APPEND area_labels ${CMAKE_MATCH_1})
      endif()
    endforeach()
    set(program ${prefix}_${area}_tests)
    pemu_tests(${program} LABEL "${area_labels}" SOURCES ${area_tests} ${helpers}
      DEPS ${layers} ${ARG_TEST_DEPS})
    if(TARGET ${program})
      target_include_directories(${program} PRIVATE ${dir}/tests ${dir}/src)
      add_dependencies(${prefix}_tests ${program})
    endif()
  endforeach()
endfunction()
