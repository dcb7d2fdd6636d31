# The PDF reader's character-collection tables: Adobe's predefined CMaps and
# CID-to-Unicode maps of the Adobe-GB1, -CNS1, -Japan1 and -Korea1
# collections, converted at build time from Debian's poppler-data (needed
# only to build) into one blob (src/common/cidmap_format.h) and assembled
# into qelcore with .incbin. Symbols: qel_cidmaps_begin/_end.

set(QEL_POPPLER_CMAP_DIR /usr/share/poppler/cMap CACHE PATH "CMap folder of poppler-data")
set(QEL_CIDMAP_INPUTS)
foreach(o GB1 CNS1 Japan1 Korea1)
  if(NOT IS_DIRECTORY ${QEL_POPPLER_CMAP_DIR}/Adobe-${o})
    message(FATAL_ERROR "missing ${QEL_POPPLER_CMAP_DIR}/Adobe-${o}: install poppler-data (scripts/setup.sh)")
  endif()
  file(GLOB files CONFIGURE_DEPENDS ${QEL_POPPLER_CMAP_DIR}/Adobe-${o}/*)
  list(APPEND QEL_CIDMAP_INPUTS ${files})
endforeach()

add_executable(qel_pack_cidmaps ${CMAKE_SOURCE_DIR}/src/tools/pack_cidmaps.cpp)
target_include_directories(qel_pack_cidmaps PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_compile_options(qel_pack_cidmaps PRIVATE -fno-sanitize=all)
target_link_options(qel_pack_cidmaps PRIVATE -fno-sanitize=all)

set(QEL_CIDMAP_BLOB ${CMAKE_BINARY_DIR}/embedded/cidmaps.blob)
add_custom_command(
  OUTPUT ${QEL_CIDMAP_BLOB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/embedded
  COMMAND qel_pack_cidmaps ${QEL_POPPLER_CMAP_DIR} ${QEL_CIDMAP_BLOB}
  DEPENDS qel_pack_cidmaps ${QEL_CIDMAP_INPUTS}
  COMMENT "Packing the CID maps of the PDF reader"
  VERBATIM)
add_custom_target(qel_cidmap_blob DEPENDS ${QEL_CIDMAP_BLOB})

include(${CMAKE_SOURCE_DIR}/cmake/Incbin.cmake)
qel_incbin(qelcore cidmaps.S qel_cidmaps ${QEL_CIDMAP_BLOB})
add_dependencies(qelcore qel_cidmap_blob)
