/* The static launcher is C code with no exceptions and no unwinder: its
   unwind tables, most of them the codec's, would be a tenth of the file. */
SECTIONS {
  /DISCARD/ : { *(.eh_frame) *(.eh_frame_hdr) }
}
INSERT AFTER .text;
