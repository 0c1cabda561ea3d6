# cmake -DCHECKER=module_order.cmake -DWORK_DIR=... -P module_order_checker_test.cmake
# The module order checker's own case: a small tree of three modules, a below b below c, with one
# include upwards (b includes c), one downwards and one of its own module. The checker must fail and
# report that one include, and nothing else.
set(tree ${WORK_DIR}/module_order_tree)
file(REMOVE_RECURSE ${tree})
file(WRITE ${tree}/src/a/low.hpp "#include \"a/own.hpp\"\n")
file(WRITE ${tree}/src/a/own.hpp "#pragma once\n")
file(WRITE ${tree}/src/b/middle.cpp "#include \"a/low.hpp\"\n  #  include \"c/high.hpp\"\n#include <vector>\n")
file(WRITE ${tree}/src/c/high.hpp "#include \"b/middle.hpp\"\n#include \"a/low.hpp\"\n")
execute_process(COMMAND ${CMAKE_COMMAND} -DMODULES=a,b,c -DSOURCE_DIR=${tree} -P ${CHECKER}
                RESULT_VARIABLE result OUTPUT_VARIABLE said ERROR_VARIABLE said)
if(result EQUAL 0)
  message(FATAL_ERROR "the checker passed a tree where b includes c:\n${said}")
endif()
string(REGEX MATCHALL "includes [a-z_]+, a module above it" faults "${said}")
list(LENGTH faults count)
if(NOT count EQUAL 1 OR NOT said MATCHES "src/b/middle.cpp \\(b\\) includes c, a module above it")
  message(FATAL_ERROR "the checker should report only src/b/middle.cpp including c:\n${said}")
endif()
message(STATUS "the checker reports the one include upwards")
