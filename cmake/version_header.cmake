# build_version.h in TAVRIN_GENERATED_DIR, written only when it changes and included only by
# the few files that say the version: a new commit compiles those again, not the whole tree.
file(CONFIGURE OUTPUT ${TAVRIN_GENERATED_DIR}/build_version.h
     CONTENT "#define TAVRIN_VERSION \"${TAVRIN_VERSION}\"\n#define TAVRIN_COMMIT \"${TAVRIN_COMMIT}\"\n")
