# Data files assembled into a target with .incbin, so no giant generated C
# arrays are compiled.
#
#   qel_incbin(<target> <file.S> <symbol> <file> [<symbol> <file>]...)
#     each file 64-byte aligned in .rodata between <symbol>_begin and
#     <symbol>_end, followed by a NUL byte; the object is rebuilt when a
#     file changes.
function(qel_incbin target asm)
  set(content "")
  set(files "")
  set(args ${ARGN})
  while(args)
    list(POP_FRONT args symbol file)
    list(APPEND files ${file})
    string(APPEND content
      "  .section .rodata.${symbol},\"a\"\n"
      "  .balign 64\n"
      "  .global ${symbol}_begin\n"
      "${symbol}_begin:\n"
      "  .incbin \"${file}\"\n"
      "  .global ${symbol}_end\n"
      "${symbol}_end:\n"
      "  .byte 0\n")
  endwhile()
  string(APPEND content "  .section .note.GNU-stack,\"\",@progbits\n")
  set(path ${CMAKE_BINARY_DIR}/embedded/${asm})
  file(WRITE ${path}.in "${content}")
  configure_file(${path}.in ${path} COPYONLY)
  target_sources(${target} PRIVATE ${path})
  set_source_files_properties(${path} PROPERTIES OBJECT_DEPENDS "${files}")
endfunction()
