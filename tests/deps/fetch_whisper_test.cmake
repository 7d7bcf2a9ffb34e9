# Runs the whisper.cpp fetch with a stand-in npm and checks how it fails:
# one clear message, nothing left behind, and a kept unpacked tree reused
# without asking npm at all.
#   cmake -DSOURCE_DIR=<repo> -DWORK_DIR=<scratch> -P fetch_whisper_test.cmake
set(fetch ${SOURCE_DIR}/cmake/FetchWhisper.cmake)
set(npm ${SOURCE_DIR}/tests/deps/fake-npm.sh)
file(REMOVE_RECURSE ${WORK_DIR})

function(expect_fetch mode dir status_expected pattern)
  execute_process(
    COMMAND ${CMAKE_COMMAND} -E env FAKE_NPM=${mode}
            ${CMAKE_COMMAND} -DQV_WHISPER_DIR=${dir} -DQV_NPM=${npm} -P ${fetch}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(status_expected STREQUAL "fail" AND status EQUAL 0)
    message(FATAL_ERROR "fetch with npm '${mode}' succeeded:\n${out}${err}")
  elseif(status_expected STREQUAL "ok" AND NOT status EQUAL 0)
    message(FATAL_ERROR "fetch with npm '${mode}' failed:\n${out}${err}")
  endif()
  # CMake wraps long messages; compare with every run of white space as one.
  string(REGEX REPLACE "[ \n]+" " " said "${out}${err}")
  if(NOT said MATCHES "${pattern}")
    message(FATAL_ERROR "fetch with npm '${mode}' did not say \"${pattern}\":\n${out}${err}")
  endif()
  string(REGEX MATCHALL "CMake Error" errors "${err}")
  list(LENGTH errors count)
  if(count GREATER 1)
    message(FATAL_ERROR "fetch with npm '${mode}' reported more than one error:\n${err}")
  endif()
endfunction()

expect_fetch(fail ${WORK_DIR}/failed fail
  "Cannot fetch whisper.cpp: `npm pack nodejs-whisper@0.3.1` failed \\(1\\): npm ERR! code E404")
expect_fetch(wrong ${WORK_DIR}/wrong fail
  "Cannot use whisper.cpp: nodejs-whisper@0.3.1 has sha256 [0-9a-f]+, expected 92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37\\.")
foreach(dir failed wrong)
  if(EXISTS ${WORK_DIR}/${dir})
    message(FATAL_ERROR "a failed fetch left ${WORK_DIR}/${dir} behind")
  endif()
endforeach()

# A tree unpacked earlier in this build folder is used as it is.
file(WRITE ${WORK_DIR}/kept/whisper.cpp/CMakeLists.txt "")
file(WRITE ${WORK_DIR}/kept/unpacked.sha256 92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37)
expect_fetch(fail ${WORK_DIR}/kept ok "whisper.cpp source: ${WORK_DIR}/kept/whisper.cpp")
file(REMOVE_RECURSE ${WORK_DIR})
