# The version and the commit (scripts/version.sh), worked out at configure time, before
# project(): TAVRIN_VERSION is the whole text (1.1.0, or 1.1.1-dev.3+g...), and
# TAVRIN_VERSION_NUMBERS its X.Y.Z, which is all project() takes. A build folder configured
# again picks up new commits; `make build` configures every time.
execute_process(COMMAND bash ${CMAKE_CURRENT_LIST_DIR}/../scripts/version.sh --stamp
                OUTPUT_VARIABLE tavrin_stamp OUTPUT_STRIP_TRAILING_WHITESPACE
                RESULT_VARIABLE tavrin_stamp_status)
if(NOT tavrin_stamp_status EQUAL 0)
  message(FATAL_ERROR "scripts/version.sh could not tell the version")
endif()
string(REPLACE "\n" ";" tavrin_stamp "${tavrin_stamp}")
list(GET tavrin_stamp 0 TAVRIN_VERSION)
list(GET tavrin_stamp 1 TAVRIN_COMMIT)
string(REGEX MATCH "^[0-9]+\\.[0-9]+\\.[0-9]+" TAVRIN_VERSION_NUMBERS "${TAVRIN_VERSION}")
