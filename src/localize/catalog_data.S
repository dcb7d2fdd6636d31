// The two embedded catalogues, each followed by a NUL byte. The files are
// found through the include path (src/), which the compiler hands to the
// assembler; CMake lists them as dependencies of this object.
//
//   qel_catalog_messages_begin/_end      localize/catalog/messages.json
//   qel_catalog_translations_begin/_end  localize/catalog/translations.json

  .section .rodata.qel_catalog_messages,"a"
  .balign 16
  .global qel_catalog_messages_begin
qel_catalog_messages_begin:
  .incbin "localize/catalog/messages.json"
  .global qel_catalog_messages_end
qel_catalog_messages_end:
  .byte 0

  .section .rodata.qel_catalog_translations,"a"
  .balign 16
  .global qel_catalog_translations_begin
qel_catalog_translations_begin:
  .incbin "localize/catalog/translations.json"
  .global qel_catalog_translations_end
qel_catalog_translations_end:
  .byte 0

  .section .note.GNU-stack,"",@progbits
