# The segmenter's dictionary and hidden-Markov model: converted at build time
# from the data files of Debian's python3-jieba (needed only to build) into
# one blob of ready tables (src/common/segdict_format.h), and assembled into
# qelcore with .incbin together with our own stop-word list. Symbols:
# qel_segdict_begin/_end and qel_stopwords_begin/_end, each followed by a
# NUL byte.

set(QEL_JIEBA_DIR /usr/lib/python3/dist-packages/jieba CACHE PATH "Data folder of python3-jieba")
set(QEL_JIEBA_FILES
  ${QEL_JIEBA_DIR}/dict.txt
  ${QEL_JIEBA_DIR}/finalseg/prob_start.py
  ${QEL_JIEBA_DIR}/finalseg/prob_trans.py
  ${QEL_JIEBA_DIR}/finalseg/prob_emit.py)
foreach(f ${QEL_JIEBA_FILES})
  if(NOT EXISTS ${f})
    message(FATAL_ERROR "missing ${f}: install python3-jieba (scripts/setup.sh)")
  endif()
endforeach()

add_executable(qel_pack_segdict ${CMAKE_SOURCE_DIR}/src/tools/pack_segdict.cpp ${CMAKE_SOURCE_DIR}/src/common/segdict_pack.cpp
  ${CMAKE_SOURCE_DIR}/src/common/utf8.cpp)
target_include_directories(qel_pack_segdict PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qel_pack_segdict PRIVATE ICU::uc)
target_compile_options(qel_pack_segdict PRIVATE -fno-sanitize=all)
target_link_options(qel_pack_segdict PRIVATE -fno-sanitize=all)

set(QEL_SEGDICT_BLOB ${CMAKE_BINARY_DIR}/embedded/segdict.blob)
add_custom_command(
  OUTPUT ${QEL_SEGDICT_BLOB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/embedded
  COMMAND qel_pack_segdict ${QEL_JIEBA_FILES} ${QEL_SEGDICT_BLOB}
  DEPENDS qel_pack_segdict ${QEL_JIEBA_FILES}
  COMMENT "Packing the segmenter dictionary"
  VERBATIM)
add_custom_target(qel_segdict_blob DEPENDS ${QEL_SEGDICT_BLOB})

set(QEL_STOPWORDS ${CMAKE_SOURCE_DIR}/src/common/stopwords.txt)
include(${CMAKE_SOURCE_DIR}/cmake/Incbin.cmake)
qel_incbin(qelcore segdict.S qel_segdict ${QEL_SEGDICT_BLOB} qel_stopwords ${QEL_STOPWORDS})
add_dependencies(qelcore qel_segdict_blob)
