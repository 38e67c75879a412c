# The build's date, TAVRIN_BUILD_EPOCH (seconds since 1970), in the header build_date.h of
# TAVRIN_GENERATED_DIR: a node whose clock reads earlier says that its clock looks wrong.
# Worked out at configure time, from what makes the same sources give the same binary:
# SOURCE_DATE_EPOCH when it is set (the package's build sets it from its changelog, which is
# dated by the last commit's author), else the author date of the checkout's last commit, as
# the package's, else a fixed date no later than any build of these sources.
set(TAVRIN_BUILD_EPOCH 1797465600)  # 2026-12-17, the fallback
if("$ENV{SOURCE_DATE_EPOCH}" MATCHES "^[0-9]+$")
  set(TAVRIN_BUILD_EPOCH "$ENV{SOURCE_DATE_EPOCH}")
else()
  find_program(TAVRIN_GIT git)
  if(TAVRIN_GIT)
    # Only this checkout's own history: a copy of the sources inside another checkout (as the
    # package's build folder is) must not take that one's date.
    execute_process(COMMAND ${TAVRIN_GIT} -C ${PROJECT_SOURCE_DIR} rev-parse --show-toplevel
                    OUTPUT_VARIABLE top OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    get_filename_component(here ${PROJECT_SOURCE_DIR} REALPATH)
    if(top)
      get_filename_component(top ${top} REALPATH)
    endif()
    if(top AND "${top}" STREQUAL "${here}")
      execute_process(COMMAND ${TAVRIN_GIT} -C ${PROJECT_SOURCE_DIR} log -1 --format=%at
                      OUTPUT_VARIABLE committed OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
      if(committed MATCHES "^[0-9]+$")
        set(TAVRIN_BUILD_EPOCH ${committed})
      endif()
    endif()
  endif()
endif()

# Written only when it changes, and included by one file: a new date compiles that one again.
set(TAVRIN_GENERATED_DIR ${PROJECT_BINARY_DIR}/generated)
file(CONFIGURE OUTPUT ${TAVRIN_GENERATED_DIR}/build_date.h
     CONTENT "#define TAVRIN_BUILD_EPOCH ${TAVRIN_BUILD_EPOCH}\n")
