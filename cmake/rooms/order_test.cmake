# The room order holds at build time: a room's source may include the headers of the rooms
# below it (and of a room beside it on its line, where the order allows it), and an include
# of any other room finds no file. Each case preprocesses a one-line source with the include
# directories of the room's library, exactly as the build compiles that room.
#   cmake -DCXX=<compiler> -DROOMS_DIR=<build>/rooms -P order_test.cmake
include(${ROOMS_DIR}/include_dirs.cmake)

set(cases
  # room      the include                     expected
  "effects    prompt/rendered_context.hpp     found"    # the prompt a provider call carries, below both
  "effects    context/manager.hpp             refused"  # a room above
  "effects    control/workflow.hpp            found"    # beside it on its line, allowed
  "control    effects/effect.hpp              refused"  # beside it on its line, not allowed
  "input      signals/event.hpp               found"
  "signals    input/envelope.hpp              refused"
  "config     prompt/candidate.hpp            refused"
  "json       tokenizer/bpe.hpp               refused"
  "base       json/decode.hpp                 refused"
  "scheduler  driver/driver.hpp               refused"
  "scheduler  context/manager.hpp             found"
  "checkpoint verify/chain.hpp                refused"
  "verify     checkpoint/replay.hpp           found"
)

set(work ${ROOMS_DIR}/order_test)
file(MAKE_DIRECTORY ${work})
set(failures 0)
set(n 0)
foreach(case IN LISTS cases)
  string(REGEX REPLACE " +" ";" case "${case}")
  list(GET case 0 room)
  list(GET case 1 header)
  list(GET case 2 expected)
  if(NOT DEFINED KERNEL_ROOM_INCLUDES_${room})
    message(SEND_ERROR "${room}: no such room library")
    math(EXPR failures "${failures} + 1")
    continue()
  endif()
  set(flags)
  foreach(dir IN LISTS KERNEL_ROOM_INCLUDES_${room})
    list(APPEND flags -I${dir})
  endforeach()
  math(EXPR n "${n} + 1")
  set(source ${work}/case_${n}.cpp)
  file(WRITE ${source} "#include \"${header}\"\n")
  execute_process(COMMAND ${CXX} -std=c++20 -E ${flags} ${source} -o ${work}/case_${n}.i
                  RESULT_VARIABLE status ERROR_VARIABLE errors)
  if(status EQUAL 0)
    set(got found)
  elseif(errors MATCHES "${header}'?: No such file" OR errors MATCHES "'${header}' file not found")
    set(got refused)
  else()
    set(got "failed otherwise:\n${errors}")
  endif()
  if(NOT got STREQUAL expected)
    message(SEND_ERROR "${room} including \"${header}\": expected ${expected}, got ${got}")
    math(EXPR failures "${failures} + 1")
  endif()
endforeach()
file(REMOVE_RECURSE ${work})
if(failures)
  message(FATAL_ERROR "the room order does not hold as the build compiles the rooms")
endif()
