# Configures the scratch project in windows-headers/ once per case and checks that
# quil_check_windows_headers() and quil_check_below_desktop() let the allowed layout through and stop
# every way a target outside windows/ could reach the worker's headers, and an account library the
# desktop's, naming the target that does.
#   cmake -DSCRATCH=<scratch project> -DWORK=<folder> -DGENERATOR=<generator> -DCXX=<compiler> -P this
cmake_minimum_required(VERSION 3.25)
set(cases
  # case      expected   what the error names
  "allowed"   "pass"     ""
  "link"      "fail"     "scratch_program links scratch_worker"
  "include"   "fail"     "scratch_program has ${SCRATCH}/windows/host/include on its include path"
  "handed"    "fail"     "scratch_records has ${SCRATCH}/windows/host/include on its include path"
  "through"   "fail"     "scratch_records links scratch_worker"
  "account-link"    "fail"  "scratch_account links scratch_desktop_engine"
  "account-include" "fail"  "scratch_account has ${SCRATCH}/desktop on its include path")
set(failures "")
while(cases)
  list(POP_FRONT cases name expected says)
  set(build "${WORK}/${name}")
  file(REMOVE_RECURSE "${build}")
  execute_process(
    COMMAND ${CMAKE_COMMAND} -S "${SCRATCH}" -B "${build}" -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX}"
      "-DSCRATCH_CASE=${name}"
    RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(expected STREQUAL "pass" AND NOT rc EQUAL 0)
    list(APPEND failures "${name}: the configuration failed:\n${err}")
  elseif(expected STREQUAL "fail")
    if(rc EQUAL 0)
      list(APPEND failures "${name}: the configuration passed")
    else()
      string(FIND "${err}" "${says}" at)
      # CMake wraps a long message: look for the words with its line breaks taken out.
      string(REGEX REPLACE "\n *" " " flat "${err}")
      string(FIND "${flat}" "${says}" at_flat)
      if(at EQUAL -1 AND at_flat EQUAL -1)
        list(APPEND failures "${name}: the error does not say \"${says}\":\n${err}")
      endif()
    endif()
  endif()
endwhile()
if(failures)
  list(JOIN failures "\n" text)
  message(FATAL_ERROR "${text}")
endif()
message(STATUS "every case as expected")
