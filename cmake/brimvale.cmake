# Warnings and sanitizers, set once and inherited by every target.
add_library(brimvale_options INTERFACE)
target_compile_options(brimvale_options INTERFACE -Wall -Wextra -Wpedantic -Wno-unused-parameter $<$<CXX_COMPILER_ID:GNU>:-Wshadow=local>)
target_include_directories(brimvale_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
find_package(Threads REQUIRED)
target_link_libraries(brimvale_options INTERFACE Threads::Threads)
if(BRIMVALE_FUZZ)
  target_compile_options(brimvale_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g)
  target_link_options(brimvale_options INTERFACE -fsanitize=address,undefined)
elseif(BRIMVALE_SANITIZE)
  target_compile_options(brimvale_options INTERFACE -fsanitize=address,undefined -fno-sanitize-recover=undefined -fno-omit-frame-pointer)
  target_link_options(brimvale_options INTERFACE -fsanitize=address,undefined)
endif()

include(GoogleTest)
find_package(GTest REQUIRED)

# brimvale_add_test(name SOURCES ... DEPS ...)
function(brimvale_add_test name)
  cmake_parse_arguments(arg "" "" "SOURCES;DEPS" ${ARGN})
  if(NOT TARGET brimvale_test_common)
    add_library(brimvale_test_common OBJECT ${PROJECT_SOURCE_DIR}/tests/sanitizer_suppressions.cpp)
    target_link_libraries(brimvale_test_common PRIVATE brimvale_options)
  endif()
  add_executable(${name} ${arg_SOURCES})
  if(TARGET brimvale_decoders)
    add_dependencies(${name} brimvale_decoders)   # loaded at run time, built with the tests
  endif()
  target_link_libraries(${name} PRIVATE ${arg_DEPS} brimvale_test_common brimvale_options GTest::gtest GTest::gtest_main)
  # Qt text drawing needs a platform even when nothing is shown.
  gtest_discover_tests(${name} DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 60
                       PROPERTIES ENVIRONMENT "QT_QPA_PLATFORM=offscreen")
endfunction()
