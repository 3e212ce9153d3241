# The room libraries, from KERNEL_ROOM_LINES (the room order, top line first) and
# KERNEL_ROOMS_BESIDE. Each room but the module is a static library `kernel_<room>` of the
# .cpp files of its folder (tests aside), linked with the rooms it may include. Its sources
# compile against build/rooms/<room>, a tree of links to its own folder and the folders of
# the rooms it may include and to nothing else, so a quoted include of any other room finds
# no file and fails the build. Beside each library an object library compiles every header
# of the room (but the tests' helpers) against the same tree, so a header no source of its
# room includes is held to the order too. `kernel_core` is the whole core with src/ as its
# include directory: what the module, the tools, the tests and the benchmarks link.
option(KERNEL_ROOM_HEADER_CHECK "Compile each room's headers against the room's include tree" ON)
if(SKBUILD)
  set(KERNEL_ROOM_HEADER_CHECK OFF)
endif()

set(KERNEL_ROOMS_DIR ${CMAKE_BINARY_DIR}/rooms)

# The rooms, and what each may include: every room on a lower line.
set(_kernel_rooms)
set(_kernel_below)
set(_kernel_lines ${KERNEL_ROOM_LINES})
list(REVERSE _kernel_lines)
foreach(line IN LISTS _kernel_lines)
  string(REPLACE " " ";" line_rooms "${line}")
  list(REMOVE_ITEM line_rooms "")
  foreach(room IN LISTS line_rooms)
    if(room IN_LIST _kernel_rooms)
      message(FATAL_ERROR "room ${room} has two places in KERNEL_ROOM_LINES")
    endif()
    set(_kernel_line_of_${room} "${line}")
    set(_kernel_may_${room} ${_kernel_below})
  endforeach()
  list(APPEND _kernel_rooms ${line_rooms})
  list(APPEND _kernel_below ${line_rooms})
endforeach()

# Every folder under src/ has its place in the order.
file(GLOB _kernel_folders CONFIGURE_DEPENDS LIST_DIRECTORIES true RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/*)
foreach(folder IN LISTS _kernel_folders)
  if(IS_DIRECTORY ${CMAKE_SOURCE_DIR}/src/${folder} AND NOT folder IN_LIST _kernel_rooms)
    message(FATAL_ERROR "src/${folder} has no place in the room order (KERNEL_ROOM_LINES)")
  endif()
endforeach()

# A room may include a room beside it on its line only as KERNEL_ROOMS_BESIDE allows, and
# then what that room may include as well.
foreach(pair IN LISTS KERNEL_ROOMS_BESIDE)
  string(REPLACE ":" ";" ends "${pair}")
  list(GET ends 0 from)
  list(GET ends 1 to)
  if(NOT from IN_LIST _kernel_rooms OR NOT to IN_LIST _kernel_rooms OR from STREQUAL to
     OR NOT _kernel_line_of_${from} STREQUAL _kernel_line_of_${to})
    message(FATAL_ERROR "KERNEL_ROOMS_BESIDE: ${pair} is not a pair of rooms on one line")
  endif()
endforeach()
set(_kernel_changed TRUE)
while(_kernel_changed)
  set(_kernel_changed FALSE)
  foreach(pair IN LISTS KERNEL_ROOMS_BESIDE)
    string(REPLACE ":" ";" ends "${pair}")
    list(GET ends 0 from)
    list(GET ends 1 to)
    foreach(room IN LISTS _kernel_may_${to} ITEMS ${to})
      if(room STREQUAL from)
        message(FATAL_ERROR "KERNEL_ROOMS_BESIDE: ${from} would include itself through ${to}")
      endif()
      if(NOT room IN_LIST _kernel_may_${from})
        list(APPEND _kernel_may_${from} ${room})
        set(_kernel_changed TRUE)
      endif()
    endforeach()
  endforeach()
endwhile()

set(KERNEL_ROOM_TARGETS)
set(_kernel_include_dirs "")
foreach(room IN LISTS _kernel_rooms)
  if(room STREQUAL "py")
    continue()
  endif()
  # The room's include tree, made afresh: the links of an older order go first (removing
  # a link leaves the folder it points to as it is).
  set(tree ${KERNEL_ROOMS_DIR}/${room})
  file(MAKE_DIRECTORY ${tree})
  file(GLOB old_links LIST_DIRECTORIES true ${tree}/*)
  if(old_links)
    file(REMOVE ${old_links})
  endif()
  foreach(visible IN LISTS _kernel_may_${room} ITEMS ${room})
    file(CREATE_LINK ${CMAKE_SOURCE_DIR}/src/${visible} ${tree}/${visible} SYMBOLIC)
  endforeach()

  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${room}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "_test\\.cpp$")
  add_library(kernel_${room} STATIC ${sources})
  target_include_directories(kernel_${room} PRIVATE ${tree})
  foreach(lower IN LISTS _kernel_may_${room})
    if(NOT lower STREQUAL "py")
      target_link_libraries(kernel_${room} PUBLIC kernel_${lower})
    endif()
  endforeach()
  list(APPEND KERNEL_ROOM_TARGETS kernel_${room})
  string(APPEND _kernel_include_dirs
         "set(KERNEL_ROOM_INCLUDES_${room} \"$<TARGET_PROPERTY:kernel_${room},INCLUDE_DIRECTORIES>\")\n")

  if(KERNEL_ROOM_HEADER_CHECK)
    file(GLOB_RECURSE headers CONFIGURE_DEPENDS RELATIVE ${CMAKE_SOURCE_DIR}/src ${CMAKE_SOURCE_DIR}/src/${room}/*.hpp)
    list(FILTER headers EXCLUDE REGEX "/test_[^/]*\\.hpp$")
    if(headers)
      list(SORT headers)
      set(text "// Every header of the room, compiled against the room's include tree.\n")
      foreach(header IN LISTS headers)
        string(APPEND text "#include \"${header}\"\n")
      endforeach()
      file(CONFIGURE OUTPUT ${KERNEL_ROOMS_DIR}/headers/${room}.cpp CONTENT "${text}" @ONLY)
      add_library(kernel_${room}_headers OBJECT ${KERNEL_ROOMS_DIR}/headers/${room}.cpp)
      target_include_directories(kernel_${room}_headers PRIVATE ${tree})
      target_link_libraries(kernel_${room}_headers PRIVATE kernel_${room})
    endif()
  endif()
endforeach()
target_link_libraries(kernel_base PUBLIC OpenSSL::Crypto)
# The include directories of each room library as the build uses them, for the order's test.
file(GENERATE OUTPUT ${KERNEL_ROOMS_DIR}/include_dirs.cmake CONTENT "${_kernel_include_dirs}")

add_library(kernel_core INTERFACE)
target_include_directories(kernel_core INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kernel_core INTERFACE ${KERNEL_ROOM_TARGETS})

if(KERNEL_TESTS)
  enable_testing()
  add_test(NAME room_order
           COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DROOMS_DIR=${KERNEL_ROOMS_DIR}
                   -P ${CMAKE_CURRENT_LIST_DIR}/order_test.cmake)
endif()
