# Builds the web front end (web/dist) for tervane-desktop, then writes STAMP. Run at build time by the
# rule in CMakeLists.txt when a source of the front end changed.
#   WEB: the web/ folder; NPM: the npm program; SOURCES: the front end's sources, "|" between them.
# A web/dist newer than every source is left as it is (scripts/test.sh and scripts/demo.sh build it
# just before the program, and the screen tests may be reading it). Missing packages are installed with
# `npm ci` first; where that cannot be done (no network), the program keeps the page it had and the
# next build tries again. A front end that does not build fails the build.
string(REPLACE "|" ";" SOURCES "${SOURCES}")
set(stale FALSE)
if(NOT EXISTS "${WEB}/dist/index.html")
  set(stale TRUE)
else()
  foreach(f IN LISTS SOURCES)
    if(EXISTS "${f}" AND NOT "${WEB}/dist/index.html" IS_NEWER_THAN "${f}")
      set(stale TRUE)
      break()
    endif()
  endforeach()
endif()
if(NOT stale)
  message(STATUS "web/dist is up to date")
  file(TOUCH "${STAMP}")
  return()
endif()
if(NOT EXISTS "${WEB}/node_modules/.package-lock.json")
  message(STATUS "Installing the web front end's packages (npm ci in web/)")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund --loglevel=error --fetch-retries=1
                  WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE installed)
  if(NOT installed EQUAL 0)
    message(WARNING "The web front end's packages could not be installed (npm ci in web/ failed), so "
      "tervane-desktop keeps the page it had. Run `cd web && npm ci` where the npm registry can be "
      "reached, then build again.")
    return()
  endif()
endif()
execute_process(COMMAND "${NPM}" run build WORKING_DIRECTORY "${WEB}" RESULT_VARIABLE built)
if(NOT built EQUAL 0)
  message(FATAL_ERROR "The web front end did not build (npm run build in web/): see above")
endif()
file(TOUCH "${STAMP}")
