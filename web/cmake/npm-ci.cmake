# Installs the page build's Node packages from the lock file when node_modules is
# missing or older than package-lock.json, and touches STAMP whenever it installed (or
# when STAMP is missing), so that the pages are rebuilt only after an install.
#   cmake -DWEB_DIR=<web folder> -DNPM=<npm> -DSTAMP=<file> -P npm-ci.cmake
set(lock "${WEB_DIR}/package-lock.json")
set(installed "${WEB_DIR}/node_modules/.package-lock.json")

if(NOT EXISTS "${installed}" OR "${lock}" IS_NEWER_THAN "${installed}")
  message(STATUS "web: npm ci")
  execute_process(
    COMMAND "${NPM}" ci --no-audit --no-fund
    WORKING_DIRECTORY "${WEB_DIR}"
    RESULT_VARIABLE result)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "web: npm ci failed (${result})")
  endif()
  file(TOUCH "${STAMP}")
elseif(NOT EXISTS "${STAMP}")
  file(TOUCH "${STAMP}")
endif()
