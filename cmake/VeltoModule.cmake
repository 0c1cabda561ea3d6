# Helpers shared by every module's CMakeLists.txt.

# Warnings for our own code; third-party headers come in as SYSTEM includes.
set(VELTO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror
    # GCC 12 reports false -Wrestrict errors on std::string concatenation at -O3.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

function(velto_warnings target)
  target_compile_options(${target} PRIVATE ${VELTO_WARNINGS})
endfunction()

# velto_module(NAME SOURCES a.cpp ... DEPS velto_x ...)
# Defines the static library velto_NAME whose public include root is src/.
function(velto_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  set(target velto_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    velto_warnings(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# velto_test(NAME LABELS module [more] SOURCES a.cpp ... DEPS velto_x ... [TIMEOUT s] [SERIAL])
# A GoogleTest program registered as one ctest test carrying the module labels.
function(velto_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT" "LABELS;SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velto_test_support GTest::gtest GTest::gmock)
  velto_warnings(${name})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A program with a skipped test shows as skipped (tests/support/test_main.cpp prints the line).
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    SKIP_REGULAR_EXPRESSION "velto-test: [0-9]+ test\\(s\\) skipped")
  if(ARG_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
