# Packs folders into one blob each at build time and links them into the
# executable with .incbin, so no giant generated C arrays are compiled.
#
#   qel_embed_tree(<name> <folder>)     pack <folder> into <name>.blob
#   qel_embed_object(<target> <name>...) an object library holding the blobs,
#                                        with symbols qel_tree_<name>_begin/_end

add_executable(qel_pack_tree ${CMAKE_SOURCE_DIR}/src/tools/pack_tree.cpp ${CMAKE_SOURCE_DIR}/src/common/file_tree_pack.cpp)
target_include_directories(qel_pack_tree PRIVATE ${CMAKE_SOURCE_DIR}/src)
# The packer is a build tool: never instrument it.
target_compile_options(qel_pack_tree PRIVATE -fno-sanitize=all)
target_link_options(qel_pack_tree PRIVATE -fno-sanitize=all)

function(qel_embed_tree name folder)
  if(EXISTS ${folder})
    file(GLOB_RECURSE files CONFIGURE_DEPENDS LIST_DIRECTORIES false ${folder}/*)
  else()
    set(files "")
  endif()
  set(blob ${CMAKE_BINARY_DIR}/embedded/${name}.blob)
  add_custom_command(
    OUTPUT ${blob}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/embedded
    COMMAND qel_pack_tree ${folder} ${blob}
    DEPENDS qel_pack_tree ${files}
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
