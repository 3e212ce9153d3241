# The quoted includes of one room, checked where the include trees cannot see: a quoted
# include is looked up beside the including file before the include directories, so
# "../txn/ledger.hpp" reaches any room whatever the room's tree holds. A source or header
# of a room names a header as <room>/<path>, of its own room or of a room it may include,
# with no "." or ".." step; a test (`*_test.cpp`, `test_*.hpp`) sees every room, but takes
# no relative step either. Writes STAMP when every include holds.
#   cmake -DLIST=<build>/rooms/includes/<room>.cmake -DSTAMP=<file> -P includes.cmake
# LIST sets ROOM, MAY (the rooms it may include) and FILES (its sources and headers).
include(${LIST})

set(refusals "")
foreach(file IN LISTS FILES)
  get_filename_component(name ${file} NAME)
  set(test FALSE)
  if(name MATCHES "_test\\.cpp$" OR name MATCHES "^test_.*\\.hpp$")
    set(test TRUE)
  endif()
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
  foreach(line IN LISTS lines)
    if(NOT line MATCHES "\"([^\"]*)\"")
      continue()
    endif()
    set(path "${CMAKE_MATCH_1}")
    set(why "")
    if(path MATCHES "^/")
      set(why "an absolute path")
    elseif(path MATCHES "(^|/)\\.\\.?(/|$)")
      set(why "a relative step reaches past the room's include tree")
    elseif(NOT test)
      if(NOT path MATCHES "^([^/]+)/.")
        set(why "no room named: write <room>/<path>")
      elseif(NOT CMAKE_MATCH_1 STREQUAL ROOM AND NOT CMAKE_MATCH_1 IN_LIST MAY)
        set(why "room ${ROOM} may not include room ${CMAKE_MATCH_1}")
      endif()
    endif()
    if(why)
      string(APPEND refusals "  ${file}: #include \"${path}\": ${why}\n")
    endif()
  endforeach()
endforeach()

if(refusals)
  message(FATAL_ERROR "room ${ROOM}: includes outside the room order\n${refusals}")
endif()
if(STAMP)
  file(TOUCH ${STAMP})
endif()
