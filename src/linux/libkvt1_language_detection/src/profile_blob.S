/* The language profile, compiled into the library as read-only data. */
  .section .rodata.kvt1_langdetect_profile,"a",@progbits
  .globl kvt1_langdetect_profile_begin
  .hidden kvt1_langdetect_profile_begin
  .type kvt1_langdetect_profile_begin, @object
kvt1_langdetect_profile_begin:
  .incbin KVT1_LANGDETECT_PROFILE
  .globl kvt1_langdetect_profile_end
  .hidden kvt1_langdetect_profile_end
kvt1_langdetect_profile_end:
  .byte 0
  .section .note.GNU-stack,"",@progbits
