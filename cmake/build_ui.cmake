# Builds the front end into OUT_DIR: `npm ci` when ui/node_modules is missing
# or older than the lock file, then the Vite build.
#   cmake -DUI_DIR=... -DOUT_DIR=... -DNPM=... -P build_ui.cmake
set(installed "${UI_DIR}/node_modules/.package-lock.json")
if(NOT EXISTS "${installed}" OR "${UI_DIR}/package-lock.json" IS_NEWER_THAN "${installed}")
  execute_process(COMMAND "${NPM}" ci --no-audit --no-fund WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "npm ci failed in ${UI_DIR}")
  endif()
endif()
execute_process(
  COMMAND "${UI_DIR}/node_modules/.bin/vite" build --logLevel warn --outDir "${OUT_DIR}" --emptyOutDir
  WORKING_DIRECTORY "${UI_DIR}" RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "the front end's build failed")
endif()
