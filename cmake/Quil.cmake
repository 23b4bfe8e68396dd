# Shared compile settings and small helpers for every target of the project.

add_library(quil_options INTERFACE)
target_compile_options(quil_options INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
# asio's own test for co_await under clang looks for the older experimental coroutine header;
# clang 14 in C++20 has the standard one, which asio then uses as it does under g++.
target_compile_definitions(quil_options INTERFACE $<$<CXX_COMPILER_ID:Clang>:ASIO_HAS_CO_AWAIT=1>)
if(QUIL_WERROR)
  target_compile_options(quil_options INTERFACE -Werror)
  # g++ 12 reports these falsely on inlined std::vector inserts at -O2, and a std::string inside a
  # tl::expected moved out of a function compiled on its own as "may be used uninitialized"; keep them
  # visible, not fatal.
  target_compile_options(quil_options INTERFACE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread
      -Wno-error=restrict -Wno-error=maybe-uninitialized>)
endif()
if(QUIL_SANITIZE)
  target_compile_options(quil_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(quil_options INTERFACE -fsanitize=address,undefined)
  # clang 14 cannot emit its function-type check into the parts it splits a coroutine into ("Cannot
  # represent a difference across sections"); g++ has no such check, so both compilers check alike.
  target_compile_options(quil_options INTERFACE $<$<CXX_COMPILER_ID:Clang>:-fno-sanitize=function>)
endif()

# A build of shared libraries (scripts/test.sh builds the sanitized configuration so: each library
# is on disk once instead of inside each of some 130 test programs (3.5 GB in place of 15 GB), and linking a test
# program is quick). A program's run path then also names its own folder, so a copy staged for
# another user (platform/tests/staged_program.h) finds the libraries copied beside it when the build
# folder is closed to that user.
if(BUILD_SHARED_LIBS)
  list(APPEND CMAKE_BUILD_RPATH "\$ORIGIN")
endif()

# Unity builds for the sanitized and fuzz configurations: CI compiles both from cold, and compiling
# each target's sources in batches of eight (CMAKE_UNITY_BUILD) reads the heavy headers (asio,
# GoogleTest, the standard library) once a batch instead of once a file. Every target gets it
# without asking. A plain build folder stays one file at a time unless asked (scripts/test.sh asks,
# for CI's time), so a developer's own build still shows a file that does not compile on its own.
# -DCMAKE_UNITY_BUILD=OFF turns it off. When two files of one target define the same
# file-local name (an anonymous namespace or static helper), the batch fails to compile
# ("redefinition of ..."): rename one, or keep the file out of the batches with
# quil_unity_alone(<target> <file>...) below. g++'s subobject-linkage warning is meant for headers;
# in a batch each source is an included file, so it would fire on every file-local type.
if(NOT DEFINED CMAKE_UNITY_BUILD AND (QUIL_SANITIZE OR QUIL_FUZZ))
  set(CMAKE_UNITY_BUILD ON)
endif()
if(CMAKE_UNITY_BUILD)
  target_compile_options(quil_options INTERFACE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
endif()

# Debug info as line tables only (-g1): sanitizer reports, libFuzzer crash stacks and backtraces
# still name file:line for every frame, but the compiler no longer writes the types and variables
# of every template it instantiates, which is much of a cold build's time and of its object files
# here. On by default in the sanitized and fuzz configurations, which CI compiles from cold;
# scripts/test.sh turns it on for its plain build too. A debugger then sees no locals: configure
# your own build folder without it (-DQUIL_LINE_TABLES=OFF) to step through code.
option(QUIL_LINE_TABLES "Debug info as line tables only (-g1)" ${QUIL_SANITIZE})
if(QUIL_LINE_TABLES)
  # After the build type's own -g on the command line, so the lower level wins.
  target_compile_options(quil_options INTERFACE -g1)
endif()

if(QUIL_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  # Every library of ours carries the fuzzer's coverage marks, so that a fuzz target sees its way
  # through whatever it links; only the fuzz targets link the fuzzer itself (-fsanitize=fuzzer).
  target_compile_options(quil_options INTERFACE -fsanitize=fuzzer-no-link)
  target_link_options(quil_options INTERFACE -fsanitize=fuzzer-no-link)
  # A transfer stream's receive ring of 128 KiB in place of 4 MiB: every input opens streams afresh,
  # and allocating 4 MiB rings took most of the transfer target's time. Every file of this build
  # sees the same size, so the tests built here still agree with the library.
  target_compile_definitions(quil_options INTERFACE QUIL_FX_RING_BYTES=131072)
endif()

# _quil_folders(<dir> <out>): the folder and every folder under it that add_subdirectory made, for
# the functions below that look at what every folder defined.
function(_quil_folders dir out)
  set(found ${dir})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    _quil_folders(${sub} more)
    list(APPEND found ${more})
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# quil_write_fuzz_targets(): writes <build>/fuzz-targets.txt, one "name path seeds" line for every
# executable of the project linked with the fuzzer (-fsanitize=...fuzzer...), however its folder
# made it. scripts/fuzz.sh builds and runs what it lists. Called once, at the end of the top level.
# Each target keeps a few valid inputs of its own format in seeds/<name>/ beside its first source
# (and may keep libFuzzer dictionary entries in seeds/<name>.dict), so a short run starts where a
# long one would: the configuration stops when a target has no seed folder.
function(quil_write_fuzz_targets)
  _quil_folders(${CMAKE_SOURCE_DIR} dirs)
  set(content "")
  foreach(dir IN LISTS dirs)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type STREQUAL "EXECUTABLE")
        continue()
      endif()
      get_target_property(opts ${t} LINK_OPTIONS)
      foreach(o IN LISTS opts)
        if(o MATCHES "^-fsanitize=(.*,)?fuzzer(,.*)?$")
          get_target_property(sources ${t} SOURCES)
          get_target_property(source_dir ${t} SOURCE_DIR)
          list(GET sources 0 first)
          cmake_path(ABSOLUTE_PATH first BASE_DIRECTORY ${source_dir} NORMALIZE)
          cmake_path(GET first PARENT_PATH fuzz_dir)
          set(seeds ${fuzz_dir}/seeds/${t})
          if(NOT IS_DIRECTORY ${seeds})
            message(FATAL_ERROR "fuzz target ${t} has no seeds: add a few valid inputs to ${seeds}/")
          endif()
          string(APPEND content "${t} $<TARGET_FILE:${t}> ${seeds}\n")
          break()
        endif()
      endforeach()
    endforeach()
  endforeach()
  file(GENERATE OUTPUT ${CMAKE_BINARY_DIR}/fuzz-targets.txt CONTENT "${content}")
endfunction()

# GoogleTest and gMock precompiled once for every test program of a clang build (the sanitized
# configuration): reading them is some 2-4 CPU-s of each of its ~180 test objects, a fifth of that
# build from cold. Only these two headers, which every test includes, go in, so a test that lacks an
# include of its own still fails in the builds that compile it without the copy (the plain build and
# scripts/check-each-file.sh). A clang PCH is refused under other language options, so every test
# program compiles with -pthread (some libraries' flags bring it, others not), and the copy is made in
# an executable like the tests (position-independent as they are).
if(QUIL_SANITIZE AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(quil_test_pch_default ON)
else()
  set(quil_test_pch_default OFF)
endif()
option(QUIL_TEST_PCH "Precompile GoogleTest and gMock once for all test programs" ${quil_test_pch_default})

function(_quil_test_pch target)
  if(NOT TARGET quil_test_pch)
    add_executable(quil_test_pch EXCLUDE_FROM_ALL ${PROJECT_SOURCE_DIR}/cmake/test_pch_main.cpp)
    target_link_libraries(quil_test_pch PRIVATE GTest::gtest GTest::gmock quil_options)
    target_compile_options(quil_test_pch PRIVATE -pthread)
    target_link_options(quil_test_pch PRIVATE -pthread)
    # Without its build time in it, so a compiler cache can reuse what was compiled against it.
    target_compile_options(quil_test_pch PRIVATE -Xclang -fno-pch-timestamp)
    target_precompile_headers(quil_test_pch PRIVATE <gtest/gtest.h> <gmock/gmock.h>)
    set_target_properties(quil_test_pch PROPERTIES UNITY_BUILD OFF)
  endif()
  target_compile_options(${target} PRIVATE -pthread)
  target_link_options(${target} PRIVATE -pthread)
  target_precompile_headers(${target} REUSE_FROM quil_test_pch)
endfunction()

# quil_add_test(NAME name LABEL unit|integration|e2e SOURCES ... LIBS ... [TIMEOUT s])
# One test program per call; it runs as one CTest entry carrying the label.
function(quil_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  # QUIL_TEST_SLOW (a factor, from the environment the build is configured in: test.sh configures each
  # run) stretches every test's deadlines (platform/tests/eventually.h), so its timeout stretches as far,
  # rounded up to a whole factor.
  if("$ENV{QUIL_TEST_SLOW}" MATCHES "^([0-9]+)(\\.([0-9]*))?$")
    set(slow ${CMAKE_MATCH_1})
    if(CMAKE_MATCH_3 MATCHES "[1-9]")
      math(EXPR slow "${slow} + 1")
    endif()
    if(slow GREATER 1)
      math(EXPR T_TIMEOUT "${T_TIMEOUT} * ${slow}")
    endif()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock quil_options)
  if(QUIL_TEST_PCH)
    _quil_test_pch(${T_NAME})
  endif()
  # An e2e test's own program starts the real ones and mostly waits on them: optimised past -O1 it runs
  # no faster that matters, and its cold compile takes a third longer (gtest's and gmock's templates).
  if(T_LABEL STREQUAL "e2e")
    target_compile_options(${T_NAME} PRIVATE $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O1>)
  endif()
  # Run through the watcher: a test still running shortly before its timeout prints every thread's
  # stack before it is ended, so a hang in CI says what it waited for.
  math(EXPR margin "${T_TIMEOUT} / 4")
  if(margin GREATER 60)
    set(margin 60)
  endif()
  math(EXPR watch "${T_TIMEOUT} - ${margin}")
  add_test(NAME ${T_NAME} COMMAND ${PROJECT_SOURCE_DIR}/scripts/test-watch.sh ${watch} $<TARGET_FILE:${T_NAME}>)
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
  # Test properties cannot be read from another folder in this CMake; the target carries the label.
  set_target_properties(${T_NAME} PROPERTIES QUIL_TEST_LABEL ${T_LABEL})
endfunction()

# quil_add_bench(NAME name SOURCES ... LIBS ...): Google Benchmark programs; never tests.
function(quil_add_bench)
  cmake_parse_arguments(B "" "NAME" "SOURCES;LIBS" ${ARGN})
  if(NOT QUIL_BENCH OR NOT benchmark_FOUND)
    return()
  endif()
  add_executable(${B_NAME} ${B_SOURCES})
  target_link_libraries(${B_NAME} PRIVATE ${B_LIBS} benchmark::benchmark quil_options)
endfunction()

# quil_unity_alone(<target> <file>...): compiles these sources of the target on their own in a unity
# build (their file-local names clash with another file of the target). Paths are relative to the
# folder that made the target. A file that is not among the target's sources stops the
# configuration, so a rename cannot quietly leave a stale entry behind.
function(quil_unity_alone target)
  get_target_property(dir ${target} SOURCE_DIR)
  get_target_property(sources ${target} SOURCES)
  set(known "")
  foreach(s IN LISTS sources)
    cmake_path(ABSOLUTE_PATH s BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE s)
    list(APPEND known ${s})
  endforeach()
  foreach(f IN LISTS ARGN)
    cmake_path(ABSOLUTE_PATH f BASE_DIRECTORY ${dir} NORMALIZE OUTPUT_VARIABLE abs)
    if(NOT abs IN_LIST known)
      message(FATAL_ERROR "quil_unity_alone: ${f} is not a source of ${target}")
    endif()
    set_source_files_properties(${abs} TARGET_DIRECTORY ${target}
      PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endforeach()
endfunction()

# quil_add_checked_tests_target(): the target `quil_unit_integration_tests` builds every test
# program but the e2e ones, and (through their declared dependencies) the programs those tests
# start; no e2e tests, benchmarks or demos. The sanitized stage of scripts/test.sh builds it instead
# of everything, since it runs only the unit and integration labels. A test counts when its name is
# the name of the program it runs (as quil_add_test makes them); its label is read from that
# program, and a test program made without quil_add_test is built whatever its label. Called once,
# at the end of the top level.
function(quil_add_checked_tests_target)
  _quil_folders(${CMAKE_SOURCE_DIR} dirs)
  add_custom_target(quil_unit_integration_tests)
  foreach(dir IN LISTS dirs)
    get_property(tests DIRECTORY ${dir} PROPERTY TESTS)
    foreach(t IN LISTS tests)
      if(NOT TARGET ${t})
        continue()
      endif()
      get_target_property(label ${t} QUIL_TEST_LABEL)
      if(NOT label STREQUAL "e2e")
        add_dependencies(quil_unit_integration_tests ${t})
      endif()
    endforeach()
  endforeach()
endfunction()

# quil_add_plain_stage_target(): the target `quil_programs_and_e2e` builds every library and program
# of the project and the e2e test programs, but not the unit and integration test programs. The plain
# stage of scripts/test.sh builds it: the unit and integration tests run in the sanitized stage
# (under AddressSanitizer and UndefinedBehaviorSanitizer, the stronger check), so compiling them a
# second time at -O2 would only cost CI time. A folder built the usual way (all) still builds them.
# Called once, at the end of the top level.
function(quil_add_plain_stage_target)
  _quil_folders(${CMAKE_SOURCE_DIR} dirs)
  add_custom_target(quil_programs_and_e2e)
  foreach(dir IN LISTS dirs)
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(NOT type MATCHES "^(EXECUTABLE|STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY)$")
        continue()
      endif()
      get_target_property(excluded ${t} EXCLUDE_FROM_ALL)
      if(excluded)
        continue()
      endif()
      get_target_property(label ${t} QUIL_TEST_LABEL)
      if(label STREQUAL "unit" OR label STREQUAL "integration")
        continue()
      endif()
      add_dependencies(quil_programs_and_e2e ${t})
    endforeach()
  endforeach()
endfunction()

# _quil_library_targets(<out> INSIDE|OUTSIDE <folder>...): the targets made in folders inside (or
# outside) the given ones (absolute paths), test programs (quil_add_test) left out.
function(_quil_library_targets out where)
  _quil_folders(${CMAKE_SOURCE_DIR} dirs)
  set(result "")
  foreach(dir IN LISTS dirs)
    set(inside OUTSIDE)
    foreach(f IN LISTS ARGN)
      cmake_path(IS_PREFIX f "${dir}" NORMALIZE under)
      if(under)
        set(inside INSIDE)
      endif()
    endforeach()
    if(inside STREQUAL where)
      get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
      foreach(t IN LISTS targets)
        get_target_property(label ${t} QUIL_TEST_LABEL)
        if(NOT label)
          list(APPEND result ${t})
        endif()
      endforeach()
    endif()
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# _quil_reaches(<target> <folder> <out>): appends to <out> each way <target> could include a header
# from <folder>: the folder, or one under it, on its include path (its own, or one it hands on to what
# links it), or a library made there among those it links. Imported libraries are not ours.
function(_quil_reaches t folder out)
  set(found ${${out}})
  get_target_property(own ${t} INCLUDE_DIRECTORIES)
  get_target_property(handed ${t} INTERFACE_INCLUDE_DIRECTORIES)
  foreach(inc IN LISTS own handed)
    # Generator expressions ($<BUILD_INTERFACE:...>) keep the folder inside them.
    string(FIND "${inc}" "${folder}/" at)
    if(NOT at EQUAL -1 OR inc STREQUAL "${folder}")
      list(APPEND found "${t} has ${inc} on its include path")
    endif()
  endforeach()
  get_target_property(libs ${t} LINK_LIBRARIES)
  get_target_property(iface ${t} INTERFACE_LINK_LIBRARIES)
  foreach(lib IN LISTS libs iface)
    string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" lib "${lib}")
    if(NOT lib OR NOT TARGET ${lib})
      continue()
    endif()
    get_target_property(imported ${lib} IMPORTED)
    get_target_property(lib_dir ${lib} SOURCE_DIR)
    cmake_path(IS_PREFIX folder "${lib_dir}" NORMALIZE under)
    if(under AND NOT imported)
      list(APPEND found "${t} links ${lib}, made in ${lib_dir}")
    endif()
  endforeach()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# _quil_refuse_reaching(<folder> <why> <target>...): stops the configuration, saying <why> and then
# each way one of the targets could include a header from <folder>, when there is any.
function(_quil_refuse_reaching folder why)
  set(found "")
  foreach(t IN LISTS ARGN)
    _quil_reaches(${t} "${folder}" found)
  endforeach()
  list(REMOVE_DUPLICATES found)
  if(found)
    list(JOIN found "\n  " text)
    message(FATAL_ERROR "${why}:\n  ${text}")
  endif()
endfunction()

# quil_check_windows_headers(): stops the configuration when a target outside windows/ could include
# a header from windows/: a folder under windows/ on its include path (its own, or one it hands on to
# what links it), or a library made under windows/ among those it links. The records and the code the
# worker shares with the desktop live below the programs (records/, desktop/engine/), so the worker
# links them like every other program, and nothing links the worker. Every target is checked, so a
# chain through other libraries is caught where it first leaves windows/. Test programs
# (quil_add_test), the end-to-end tests (tests/) and the benchmarks (bench/) may drive the worker's
# own code from outside it. Called once, at the end of the top level.
function(quil_check_windows_headers)
  set(windows "${CMAKE_SOURCE_DIR}/windows")
  _quil_library_targets(targets OUTSIDE "${windows}" "${CMAKE_SOURCE_DIR}/tests" "${CMAKE_SOURCE_DIR}/bench")
  _quil_refuse_reaching("${windows}" "headers of windows/ reach targets outside it (the worker's own code stays \
in windows/; what others need belongs in records/ or desktop/engine/)" ${targets})
endfunction()

# quil_check_below_desktop(<folder>...): stops the configuration when a library made in one of the
# folders (each relative to the top) could include a header from desktop/, in the same two ways as
# above. Those libraries sit below the programs and the desktop links them, so what one of them
# shares with desktop/engine/ moves down into it or into records/; no library reaches up into the
# program's folder. Their test programs (quil_add_test) may drive the desktop's code. Called once, at
# the end of the top level.
function(quil_check_below_desktop)
  set(desktop "${CMAKE_SOURCE_DIR}/desktop")
  list(TRANSFORM ARGN PREPEND "${CMAKE_SOURCE_DIR}/" OUTPUT_VARIABLE lower)
  _quil_library_targets(targets INSIDE ${lower})
  list(JOIN ARGN "/, " folders)
  _quil_refuse_reaching("${desktop}" "libraries of ${folders}/ reach up into desktop/ (what they share with \
the desktop belongs in their own folder or in records/)" ${targets})
endfunction()
