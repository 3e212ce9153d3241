# The include check refuses what the include trees cannot: each case writes a one-line file
# of the given kind and runs the check the build runs for the room (includes.cmake with the
# room's own list of the rooms it may include), with that file as the room's only file.
#   cmake -DROOMS_DIR=<build>/rooms -P includes_test.cmake
set(cases
  # room      file            the include                      expected
  "scheduler  agent.cpp       ../txn/shape_scan.hpp            refused"  # past the tree, to a room above
  "scheduler  agent.cpp       ../context/manager.hpp           refused"  # past the tree, even to a room below
  "scheduler  agent.hpp       ./agent_loop.hpp                 refused"
  "scheduler  agent.cpp       context/../txn/ledger.hpp        refused"
  "scheduler  agent.cpp       agent.hpp                        refused"  # no room named
  "scheduler  agent.cpp       /usr/include/stdio.h             refused"
  "scheduler  agent.cpp       txn/ledger.hpp                   refused"  # a room above
  "scheduler  agent.cpp       context/manager.hpp              found"
  "scheduler  agent.hpp       scheduler/task_table.hpp         found"
  "scheduler  agent_test.cpp  driver/driver.hpp                found"    # a test sees every room
  "scheduler  agent_test.cpp  ../driver/driver.hpp             refused"
  "scheduler  test_hosts.hpp  ../txn/ledger.hpp                refused"
  "effects    effect.hpp      control/workflow.hpp             found"    # beside it on its line, allowed
  "control    workflow.hpp    effects/effect.hpp               refused"  # beside it on its line, not allowed
  "py         module.cpp      verify/chain.hpp                 found"
  "base       sha256.cpp      json/value.hpp                   refused"
)

set(work ${ROOMS_DIR}/includes_test)
file(REMOVE_RECURSE ${work})
set(failures 0)
set(n 0)
foreach(case IN LISTS cases)
  string(REGEX REPLACE " +" ";" case "${case}")
  list(GET case 0 room)
  list(GET case 1 name)
  list(GET case 2 header)
  list(GET case 3 expected)
  math(EXPR n "${n} + 1")
  if(NOT EXISTS ${ROOMS_DIR}/includes/${room}.cmake)
    message(SEND_ERROR "${room}: the build checks no includes of such a room")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  # The room's list as the build wrote it, with the case's file as its only file.
  set(dir ${work}/case_${n}/${room})
  file(WRITE ${dir}/${name} "#include \"${header}\"\n")
  file(READ ${ROOMS_DIR}/includes/${room}.cmake list)
  string(APPEND list "set(FILES \"${dir}/${name}\")\n")
  file(WRITE ${work}/case_${n}/list.cmake "${list}")
  execute_process(COMMAND ${CMAKE_COMMAND} -DLIST=${work}/case_${n}/list.cmake -DSTAMP=${work}/case_${n}/stamp
                          -P ${CMAKE_CURRENT_LIST_DIR}/includes.cmake
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(status EQUAL 0 AND EXISTS ${work}/case_${n}/stamp)
    set(got found)
  elseif(NOT status EQUAL 0 AND errors MATCHES "#include \"${header}\"" AND NOT EXISTS ${work}/case_${n}/stamp)
    set(got refused)
  else()
    set(got "failed otherwise:\n${errors}")
  endif()
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "${room}/${name} including \"${header}\": expected ${expected}, got ${got}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${work})
if(failures)
  message(FATAL_ERROR "the include check does not hold the room order")
endif()
