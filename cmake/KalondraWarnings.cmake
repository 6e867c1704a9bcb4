# Warnings for our own targets only (third-party headers come in as system includes).
add_library(kalondra_warnings INTERFACE)
target_compile_options(kalondra_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align
  -Wunused -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough)
