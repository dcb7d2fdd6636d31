// The application's icon at each size (icons/qel-<size>.png, made by
// scripts/make_icons.sh), for the window module. The files are found
// through the include path (src/).
//
//   qel_icon_<size>_begin/_end

  .section .rodata.qel_icon_16,"a"
  .balign 16
  .global qel_icon_16_begin
  .hidden qel_icon_16_begin
qel_icon_16_begin:
  .incbin "cmd/desktop/icons/qel-16.png"
  .global qel_icon_16_end
  .hidden qel_icon_16_end
qel_icon_16_end:

  .section .rodata.qel_icon_24,"a"
  .balign 16
  .global qel_icon_24_begin
  .hidden qel_icon_24_begin
qel_icon_24_begin:
  .incbin "cmd/desktop/icons/qel-24.png"
  .global qel_icon_24_end
  .hidden qel_icon_24_end
qel_icon_24_end:

  .section .rodata.qel_icon_32,"a"
  .balign 16
  .global qel_icon_32_begin
  .hidden qel_icon_32_begin
qel_icon_32_begin:
  .incbin "cmd/desktop/icons/qel-32.png"
  .global qel_icon_32_end
  .hidden qel_icon_32_end
qel_icon_32_end:

  .section .rodata.qel_icon_48,"a"
  .balign 16
  .global qel_icon_48_begin
  .hidden qel_icon_48_begin
qel_icon_48_begin:
  .incbin "cmd/desktop/icons/qel-48.png"
  .global qel_icon_48_end
  .hidden qel_icon_48_end
qel_icon_48_end:

  .section .rodata.qel_icon_64,"a"
  .balign 16
  .global qel_icon_64_begin
  .hidden qel_icon_64_begin
qel_icon_64_begin:
  .incbin "cmd/desktop/icons/qel-64.png"
  .global qel_icon_64_end
  .hidden qel_icon_64_end
qel_icon_64_end:

  .section .rodata.qel_icon_128,"a"
  .balign 16
  .global qel_icon_128_begin
  .hidden qel_icon_128_begin
qel_icon_128_begin:
  .incbin "cmd/desktop/icons/qel-128.png"
  .global qel_icon_128_end
  .hidden qel_icon_128_end
qel_icon_128_end:

  .section .rodata.qel_icon_256,"a"
  .balign 16
  .global qel_icon_256_begin
  .hidden qel_icon_256_begin
qel_icon_256_begin:
  .incbin "cmd/desktop/icons/qel-256.png"
  .global qel_icon_256_end
  .hidden qel_icon_256_end
qel_icon_256_end:

  .section .note.GNU-stack,"",@progbits
