# The message catalogue and the translation table: checked and packed at
# build time from src/localize/catalog/*.json into one sorted table
# (src/localize/catalog_format.h), assembled into qelcore with .incbin.
# Symbols: qel_catalog_begin/_end. The JSON files themselves are not part of
# the executable.

set(QEL_CATALOG_JSON
  ${CMAKE_SOURCE_DIR}/src/localize/catalog/messages.json
  ${CMAKE_SOURCE_DIR}/src/localize/catalog/translations.json)

add_executable(qel_pack_catalog ${CMAKE_SOURCE_DIR}/src/tools/pack_catalog.cpp
  ${CMAKE_SOURCE_DIR}/src/localize/catalog_parse.cpp ${CMAKE_SOURCE_DIR}/src/localize/catalog_format.cpp
  ${CMAKE_SOURCE_DIR}/src/common/error.cpp ${CMAKE_SOURCE_DIR}/src/common/format.cpp
  ${CMAKE_SOURCE_DIR}/src/common/utf8.cpp)
target_include_directories(qel_pack_catalog PRIVATE ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qel_pack_catalog PRIVATE nlohmann_json::nlohmann_json ICU::uc)
target_compile_options(qel_pack_catalog PRIVATE -Wno-restrict)
target_compile_options(qel_pack_catalog PRIVATE -fno-sanitize=all)
target_link_options(qel_pack_catalog PRIVATE -fno-sanitize=all)

set(QEL_CATALOG_BLOB ${CMAKE_BINARY_DIR}/embedded/catalog.blob)
add_custom_command(
  OUTPUT ${QEL_CATALOG_BLOB}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/embedded
  COMMAND qel_pack_catalog ${QEL_CATALOG_JSON} ${QEL_CATALOG_BLOB}
  DEPENDS qel_pack_catalog ${QEL_CATALOG_JSON}
  COMMENT "Packing the message catalogue"
  VERBATIM)
add_custom_target(qel_catalog_blob DEPENDS ${QEL_CATALOG_BLOB})

set(QEL_CATALOG_ASM ${CMAKE_BINARY_DIR}/embedded/catalog.S)
file(WRITE ${QEL_CATALOG_ASM}.in
  "  .section .rodata.qel_catalog,\"a\"\n"
  "  .balign 16\n"
  "  .global qel_catalog_begin\n"
  "qel_catalog_begin:\n"
  "  .incbin \"${QEL_CATALOG_BLOB}\"\n"
  "  .global qel_catalog_end\n"
  "qel_catalog_end:\n"
  "  .byte 0\n"
  "  .section .note.GNU-stack,\"\",@progbits\n")
configure_file(${QEL_CATALOG_ASM}.in ${QEL_CATALOG_ASM} COPYONLY)
target_sources(qelcore PRIVATE ${QEL_CATALOG_ASM})
set_source_files_properties(${QEL_CATALOG_ASM} PROPERTIES OBJECT_DEPENDS "${QEL_CATALOG_BLOB}")
add_dependencies(qelcore qel_catalog_blob)
