# Warnings for our own targets only (third-party headers come in as system includes).
# -Wnull-dereference with clang only: GCC 12 reports paths inside the standard library and Boost
# that cannot be taken. KALONDRA_WERROR (on in `make test`'s configuration) makes every warning
# an error. -Wextra's missing-field-initializers stays off: structs of settings and results are
# filled by aggregate initialisation naming the first members, the others keep their defaults.
option(KALONDRA_WERROR "Treat warnings in project code as errors" OFF)
add_library(kalondra_warnings INTERFACE)
target_compile_options(kalondra_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wimplicit-fallthrough -Wno-missing-field-initializers
  $<$<CXX_COMPILER_ID:Clang>:-Wnull-dereference>
  $<$<BOOL:${KALONDRA_WERROR}>:-Werror>)
