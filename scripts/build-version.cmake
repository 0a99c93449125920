# Writes OUT: a header naming the build (the source tree's commit, "-dirty" with changes not
# committed), rewritten only when that changes, so only the one file that includes it is compiled
# again. Run at every build: cmake -DSRC=<source tree> -DOUT=<header> -P build-version.cmake
execute_process(COMMAND git describe --always --dirty --abbrev=12
  WORKING_DIRECTORY "${SRC}" OUTPUT_VARIABLE build OUTPUT_STRIP_TRAILING_WHITESPACE
  RESULT_VARIABLE failed ERROR_QUIET)
if(failed OR build STREQUAL "")
  set(build "ohne Git")
endif()
set(text "#define VELMORA_BUILD_VERSION \"${build}\"\n")
if(EXISTS "${OUT}")
  file(READ "${OUT}" old)
endif()
if(NOT old STREQUAL text)
  file(WRITE "${OUT}" "${text}")
endif()
