# Shared compile settings and small helpers for every target of the project.

add_library(quil_options INTERFACE)
target_compile_options(quil_options INTERFACE
  -Wall -Wextra -Wpedantic -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
if(QUIL_WERROR)
  target_compile_options(quil_options INTERFACE -Werror)
  # g++ 12 reports these falsely on inlined std::vector inserts at -O2; keep them visible, not fatal.
  target_compile_options(quil_options INTERFACE
    $<$<CXX_COMPILER_ID:GNU>:-Wno-error=array-bounds -Wno-error=stringop-overflow -Wno-error=stringop-overread
      -Wno-error=restrict>)
endif()
if(QUIL_SANITIZE)
  target_compile_options(quil_options INTERFACE -fsanitize=address,undefined -fno-omit-frame-pointer
    -fno-sanitize-recover=undefined)
  target_link_options(quil_options INTERFACE -fsanitize=address,undefined)
endif()

# quil_add_test(NAME name LABEL unit|integration|e2e SOURCES ... LIBS ... [TIMEOUT s])
# One test program per call; it runs as one CTest entry carrying the label.
function(quil_add_test)
  cmake_parse_arguments(T "" "NAME;LABEL;TIMEOUT" "SOURCES;LIBS" ${ARGN})
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 300)
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock quil_options)
  add_test(NAME ${T_NAME} COMMAND ${T_NAME})
  set_tests_properties(${T_NAME} PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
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
