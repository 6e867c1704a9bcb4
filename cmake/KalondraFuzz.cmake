# The fuzzing build (KALONDRA_FUZZ, configured by `make fuzz` with clang 16): every library is
# compiled against libc++ with coverage feedback for libFuzzer and the address and undefined
# behaviour sanitizers. libFuzzer's own runtime is built against libstdc++, so fuzz targets
# link it (and gcc's libstdc++) as plain files after their objects; see kalondra_fuzz() in
# fuzz/CMakeLists.txt. With another compiler the targets build as replay tools instead.
set(KALONDRA_LIBFUZZER OFF)
if(NOT KALONDRA_FUZZ OR NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  return()
endif()
set(KALONDRA_LIBFUZZER ON)
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-stdlib=libc++>
                    -O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined)
add_link_options($<$<LINK_LANGUAGE:CXX>:-stdlib=libc++> -fsanitize=address,undefined)

execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-runtime-dir
                OUTPUT_VARIABLE runtime_dir OUTPUT_STRIP_TRAILING_WHITESPACE)
find_file(KALONDRA_FUZZER_RUNTIME libclang_rt.fuzzer-x86_64.a PATHS ${runtime_dir} NO_DEFAULT_PATH)
find_file(KALONDRA_LIBSTDCXX libstdc++.so PATHS /usr/lib/gcc/x86_64-linux-gnu/12 NO_DEFAULT_PATH)
if(NOT KALONDRA_FUZZER_RUNTIME OR NOT KALONDRA_LIBSTDCXX)
  message(FATAL_ERROR "libFuzzer runtime or libstdc++ not found (scripts/install-deps installs "
                      "libclang-rt-16-dev and g++)")
endif()
