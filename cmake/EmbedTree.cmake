# Packs folders into one blob each at build time and links them into the
# executable with .incbin, so no giant generated C arrays are compiled.
#
#   qel_embed_tree(<name> <folder>... [GENERATED <folder>... DEPENDS <file>...])
#                                        pack the folders, overlaid, into
#                                        <name>.blob; GENERATED folders are made
#                                        by the build (the DEPENDS outputs), so
#                                        they are not globbed; a file in two
#                                        folders fails the build
#   qel_embed_object(<target> <name>...) an object library holding the blobs,
#                                        with symbols qel_tree_<name>_begin/_end

add_executable(qel_pack_tree ${CMAKE_SOURCE_DIR}/src/tools/pack_tree.cpp ${CMAKE_SOURCE_DIR}/src/common/file_tree_pack.cpp)
target_include_directories(qel_pack_tree PRIVATE ${CMAKE_SOURCE_DIR}/src)
# The packer is a build tool: never instrument it.
target_compile_options(qel_pack_tree PRIVATE -fno-sanitize=all)
target_link_options(qel_pack_tree PRIVATE -fno-sanitize=all)

function(qel_embed_tree name)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "" "GENERATED;DEPENDS")
  set(files "")
  foreach(folder ${ARG_UNPARSED_ARGUMENTS})
    if(EXISTS ${folder})
      file(GLOB_RECURSE found CONFIGURE_DEPENDS LIST_DIRECTORIES false ${folder}/*)
      list(APPEND files ${found})
    endif()
  endforeach()
  set(blob ${CMAKE_BINARY_DIR}/embedded/${name}.blob)
  add_custom_command(
    OUTPUT ${blob}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/embedded
    COMMAND qel_pack_tree ${blob} ${ARG_UNPARSED_ARGUMENTS} ${ARG_GENERATED}
    DEPENDS qel_pack_tree ${files} ${ARG_DEPENDS}
    COMMENT "Packing ${name}"
    VERBATIM)
  set(QEL_EMBED_${name}_BLOB ${blob} PARENT_SCOPE)
endfunction()

function(qel_embed_object target)
  set(asm ${CMAKE_BINARY_DIR}/embedded/${target}.S)
  set(content "")
  set(blobs "")
  foreach(name ${ARGN})
    set(blob ${QEL_EMBED_${name}_BLOB})
    list(APPEND blobs ${blob})
    string(APPEND content
      "  .section .rodata.qel_tree_${name},\"a\"\n"
      "  .balign 16\n"
      "  .global qel_tree_${name}_begin\n"
      "qel_tree_${name}_begin:\n"
      "  .incbin \"${blob}\"\n"
      "  .global qel_tree_${name}_end\n"
      "qel_tree_${name}_end:\n"
      "  .byte 0\n")
  endforeach()
  string(APPEND content "  .section .note.GNU-stack,\"\",@progbits\n")
  file(WRITE ${asm}.in "${content}")
  configure_file(${asm}.in ${asm} COPYONLY)
  add_library(${target} OBJECT ${asm})
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS "${blobs}")
  add_custom_target(${target}_blobs DEPENDS ${blobs})
  add_dependencies(${target} ${target}_blobs)
endfunction()
