# The room libraries, from KERNEL_ROOM_LINES (the room order, top line first) and
# KERNEL_ROOMS_BESIDE. Each room but the module is a static library `kernel_<room>` of the
# .cpp files of its folder (tests aside), linked with the rooms it may include. Its sources
# compile against build/rooms/<room>, a tree of links to its own folder and the folders of
# the rooms it may include and to nothing else, so a quoted include of any other room finds
# no file and fails the build. Beside each library an object library compiles every header
# of the room (but the tests' helpers) against the same tree, so a header no source of its
# room includes is held to the order too; neither is in the module's way.
# `kernel_module_core` is the rooms with src/ as their include directory, what the module
# links; `kernel_core` adds the samples (`*_samples.cpp`) of the tests and benchmarks, and
# is what the tools, the tests, the fuzz targets and the benchmarks link.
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
set(KERNEL_SAMPLE_TARGETS)
set(_kernel_include_dirs "")
foreach(room IN LISTS _kernel_rooms)
  # The room's quoted includes, checked before any of its files compiles: a relative
  # include ("../txn/ledger.hpp") is found beside the including file, past the room's
  # include tree (includes.cmake). `kernel_<room>_includes` runs the check.
  file(GLOB_RECURSE room_files CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/src/${room}/*.cpp ${CMAKE_SOURCE_DIR}/src/${room}/*.hpp)
  list(SORT room_files)
  set(list_file ${KERNEL_ROOMS_DIR}/includes/${room}.cmake)
  file(CONFIGURE OUTPUT ${list_file} CONTENT
       "set(ROOM \"${room}\")\nset(MAY \"${_kernel_may_${room}}\")\nset(FILES \"${room_files}\")\n" @ONLY)
  add_custom_command(OUTPUT ${KERNEL_ROOMS_DIR}/includes/${room}.stamp
                     COMMAND ${CMAKE_COMMAND} -DLIST=${list_file} -DSTAMP=${KERNEL_ROOMS_DIR}/includes/${room}.stamp
                             -P ${CMAKE_CURRENT_LIST_DIR}/includes.cmake
                     DEPENDS ${room_files} ${list_file} ${CMAKE_CURRENT_LIST_DIR}/includes.cmake
                     COMMENT "Checking the includes of room ${room}" VERBATIM)
  add_custom_target(kernel_${room}_includes DEPENDS ${KERNEL_ROOMS_DIR}/includes/${room}.stamp)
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
  # Samples the tests and benchmarks build their cases from (`*_samples.cpp`) make a
  # library of their own, which the module does not wait for.
  set(samples ${sources})
  list(FILTER samples INCLUDE REGEX "_samples\\.cpp$")
  list(FILTER sources EXCLUDE REGEX "_samples\\.cpp$")
  add_library(kernel_${room} STATIC ${sources})
  add_dependencies(kernel_${room} kernel_${room}_includes)
  if(samples)
    add_library(kernel_${room}_samples STATIC ${samples})
    target_include_directories(kernel_${room}_samples PRIVATE ${tree})
    target_link_libraries(kernel_${room}_samples PUBLIC kernel_${room})
    add_dependencies(kernel_${room}_samples kernel_${room}_includes)
    list(APPEND KERNEL_SAMPLE_TARGETS kernel_${room}_samples)
  endif()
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

add_library(kernel_module_core INTERFACE)
target_include_directories(kernel_module_core INTERFACE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(kernel_module_core INTERFACE ${KERNEL_ROOM_TARGETS})
add_library(kernel_core INTERFACE)
target_link_libraries(kernel_core INTERFACE kernel_module_core ${KERNEL_SAMPLE_TARGETS})

if(KERNEL_TESTS)
  enable_testing()
  add_test(NAME room_order
           COMMAND ${CMAKE_COMMAND} -DCXX=${CMAKE_CXX_COMPILER} -DROOMS_DIR=${KERNEL_ROOMS_DIR}
                   -P ${CMAKE_CURRENT_LIST_DIR}/order_test.cmake)
  add_test(NAME room_includes
           COMMAND ${CMAKE_COMMAND} -DROOMS_DIR=${KERNEL_ROOMS_DIR} -P ${CMAKE_CURRENT_LIST_DIR}/includes_test.cmake)
endif()
