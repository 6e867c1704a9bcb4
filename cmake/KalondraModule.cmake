# kalondra_module(<name> SOURCES ... [LINUX_SOURCES ...] [WINDOWS_SOURCES ...] [DEPS ...])
# One static library per folder under src/, exported as kalondra::<name>. Includes are rooted
# at src/ ("base/error.h"). Platform sources are chosen here and nowhere else.
function(kalondra_module name)
  cmake_parse_arguments(M "" "" "SOURCES;LINUX_SOURCES;WINDOWS_SOURCES;DEPS" ${ARGN})
  set(sources ${M_SOURCES})
  if(WIN32)
    list(APPEND sources ${M_WINDOWS_SOURCES})
  else()
    list(APPEND sources ${M_LINUX_SOURCES})
  endif()
  add_library(kalondra_${name} STATIC ${sources})
  add_library(kalondra::${name} ALIAS kalondra_${name})
  target_include_directories(kalondra_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(kalondra_${name} PUBLIC ${M_DEPS} PRIVATE kalondra_warnings)
endfunction()

# kalondra_test(<name> SOURCES ... [DEPS ...] [PROPERTIES ...]): one GoogleTest executable, its
# cases discovered by CTest when the tests run (not at build time). A case that hangs is ended
# after five minutes, so one fault cannot hold up the whole run. PROPERTIES (name value pairs) go
# on every case, e.g. RESOURCE_LOCK for cases that must not run beside each other.
function(kalondra_test name)
  cmake_parse_arguments(T "" "" "SOURCES;DEPS;PROPERTIES" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_DEPS} GTest::gtest GTest::gmock GTest::gtest_main kalondra_warnings)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/src ${PROJECT_SOURCE_DIR}/tests)
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
    PROPERTIES TIMEOUT 300 ${T_PROPERTIES}
               ENVIRONMENT "KALONDRA_SOURCE_DIR=${PROJECT_SOURCE_DIR};KALONDRA_BINARY_DIR=${PROJECT_BINARY_DIR}")
endfunction()

# kalondra_embed(<target> <file> <namespace> <function>): compiles the file's bytes into the
# target, returned as std::span<const std::uint8_t> by <namespace>::<function>().
function(kalondra_embed target file namespace function)
  get_filename_component(stem ${file} NAME_WE)
  set(output ${CMAKE_CURRENT_BINARY_DIR}/embedded_${stem}.cpp)
  add_custom_command(
    OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DINPUT=${file} -DOUTPUT=${output} -DNAMESPACE=${namespace}
            -DFUNCTION=${function} -P ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/embed.cmake
    COMMENT "Embedding ${file}")
  target_sources(${target} PRIVATE ${output})
endfunction()
