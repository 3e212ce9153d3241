# The cl100k_base vocabulary: checked against its published digest at configure time
# and assembled into kernel_tokenizer (src/tokenizer/vocabulary_data.cpp includes the file's
# bytes with .incbin), so the library opens no file at run time.
set(KERNEL_CL100K_FILE ${CMAKE_SOURCE_DIR}/data/cl100k_base.tiktoken)
file(STRINGS ${CMAKE_SOURCE_DIR}/data/cl100k_base.tiktoken.sha256 _kernel_cl100k_line LIMIT_COUNT 1)
string(SUBSTRING "${_kernel_cl100k_line}" 0 64 _kernel_cl100k_want)
file(SHA256 ${KERNEL_CL100K_FILE} _kernel_cl100k_got)
if(NOT _kernel_cl100k_got STREQUAL _kernel_cl100k_want)
  message(FATAL_ERROR "data/cl100k_base.tiktoken: SHA-256 ${_kernel_cl100k_got}, expected ${_kernel_cl100k_want}")
endif()
if(KERNEL_CL100K_FILE MATCHES "[\"\\\\]")
  message(FATAL_ERROR "the source path must not contain quotes or backslashes: ${KERNEL_CL100K_FILE}")
endif()
# A changed vocabulary or digest file reruns this check.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
             ${KERNEL_CL100K_FILE} ${CMAKE_SOURCE_DIR}/data/cl100k_base.tiktoken.sha256)
# The digest is on the compile line too, so a compiler cache never serves an object
# assembled from other bytes.
set_source_files_properties(${CMAKE_SOURCE_DIR}/src/tokenizer/vocabulary_data.cpp PROPERTIES
  COMPILE_DEFINITIONS "KERNEL_CL100K_FILE=\"${KERNEL_CL100K_FILE}\";KERNEL_CL100K_SHA256=\"${_kernel_cl100k_got}\""
  OBJECT_DEPENDS ${KERNEL_CL100K_FILE})
