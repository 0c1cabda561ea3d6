# Helpers shared by every module's CMakeLists.txt.

# Warnings for our own code; third-party headers come in as SYSTEM includes.
set(VELTO_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wold-style-cast
    -Wcast-align -Woverloaded-virtual -Wnull-dereference -Wimplicit-fallthrough -Werror
    # GCC 12 reports false -Wrestrict errors on std::string concatenation at -O3.
    $<$<CXX_COMPILER_ID:GNU>:-Wno-restrict>)

function(velto_warnings target)
  target_compile_options(${target} PRIVATE ${VELTO_WARNINGS})
endfunction()

# Precompiled headers (-DVELTO_PCH=ON): spdlog and nlohmann-json for the modules (velto_common makes
# the header they reuse; a module naming PCH headers makes its own, as quic_transport does for asio),
# spdlog and GoogleTest for the tests (velto_test_support makes theirs). Off by default: with GCC 12
# and debug information each precompiled header is over 100 MB, and the code generation that
# dominates our compile times is not shortened by it, so builds measured no faster. clang refuses a
# header precompiled under other macro definitions, so only GCC builds may turn it on.
option(VELTO_PCH "Compile with precompiled third-party headers (GCC only)" OFF)
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  set(VELTO_PCH OFF)
endif()
set(VELTO_PCH_HEADERS <spdlog/spdlog.h> <nlohmann/json.hpp>)

# velto_module(NAME SOURCES a.cpp ... DEPS velto_x ... [PCH <header> ...])
# Defines the static library velto_NAME whose public include root is src/.
function(velto_module name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS;PCH" ${ARGN})
  set(target velto_${name})
  if(ARG_SOURCES)
    add_library(${target} STATIC ${ARG_SOURCES})
    target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} PUBLIC ${ARG_DEPS})
    velto_warnings(${target})
    if(VELTO_PCH)
      if(name STREQUAL "common" OR ARG_PCH)
        target_precompile_headers(${target} PRIVATE ${VELTO_PCH_HEADERS} ${ARG_PCH})
      else()
        target_precompile_headers(${target} REUSE_FROM velto_common)
      endif()
    endif()
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${target} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# Which tests a build compiles: VELTO_TEST_LABELS is a ctest -L regular expression (empty: every
# label) and VELTO_TEST_EXCLUDE_LABELS one for -LE. The target velto_tests builds the chosen test
# programs and what they link and run, nothing else; the sanitizer build passes SAN_LABELS here.
# Every test stays registered, so ctest -L works as before.
set(VELTO_TEST_LABELS "" CACHE STRING "Regular expression of the test labels the target velto_tests builds")
set(VELTO_TEST_EXCLUDE_LABELS "" CACHE STRING "Regular expression of the test labels velto_tests leaves out")

# Sets out to whether a test carrying these labels is chosen, by the rules of ctest -L and -LE.
function(velto_labels_chosen out)
  set(chosen FALSE)
  foreach(label IN LISTS ARGN)
    if(VELTO_TEST_LABELS STREQUAL "" OR label MATCHES "${VELTO_TEST_LABELS}")
      set(chosen TRUE)
    endif()
  endforeach()
  if(NOT VELTO_TEST_EXCLUDE_LABELS STREQUAL "")
    foreach(label IN LISTS ARGN)
      if(label MATCHES "${VELTO_TEST_EXCLUDE_LABELS}")
        set(chosen FALSE)
      endif()
    endforeach()
  endif()
  set(${out} ${chosen} PARENT_SCOPE)
endfunction()

# velto_test_target(TARGET LABELS module ...): a program that tests of these labels need, built by
# velto_tests when they are chosen (a test program's own libraries come with it).
function(velto_test_target target)
  cmake_parse_arguments(ARG "" "" "LABELS" ${ARGN})
  if(NOT TARGET velto_tests)
    add_custom_target(velto_tests)
  endif()
  velto_labels_chosen(chosen ${ARG_LABELS})
  if(chosen)
    add_dependencies(velto_tests ${target})
  endif()
endfunction()

# velto_test(NAME LABELS module [more] SOURCES a.cpp ... DEPS velto_x ... [TIMEOUT s] [COST s] [SERIAL])
# A GoogleTest program registered as one ctest test carrying the module labels. COST is the usual
# run time of a long test: ctest -j starts the costliest first in a fresh tree (before it has
# recorded timings of its own), so that a run does not end on one long test alone.
function(velto_test name)
  cmake_parse_arguments(ARG "SERIAL" "TIMEOUT;COST" "LABELS;SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_DEPS} velto_test_support velto_flavour_test GTest::gtest GTest::gmock)
  velto_warnings(${name})
  if(VELTO_PCH)
    target_precompile_headers(${name} REUSE_FROM velto_test_support)
  endif()
  velto_test_target(${name} LABELS ${ARG_LABELS})
  add_test(NAME ${name} COMMAND ${name} --gtest_color=no)
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  # A program with a skipped test shows as skipped (tests/support/test_main.cpp prints the line).
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT}
    SKIP_REGULAR_EXPRESSION "velto-test: [0-9]+ test\\(s\\) skipped")
  if(ARG_COST)
    set_tests_properties(${name} PROPERTIES COST ${ARG_COST})
  endif()
  if(ARG_SERIAL)
    set_tests_properties(${name} PROPERTIES RUN_SERIAL TRUE)
  endif()
endfunction()
