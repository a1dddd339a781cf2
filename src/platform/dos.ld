/* The DOS stub's program image: one flat piece, linked at offset 0 of the
 * segment DOS loads it to, the start-up first.  Code, constants, data,
 * .bss and the stack share that one 64 KiB segment; the stack grows down
 * from 0xFFF0 (the start-up sets it there). */
OUTPUT_FORMAT(binary)
OUTPUT_ARCH(i386)
ENTRY(_start)

/* The stack's room below its top: the deepest call chain of the patcher
 * with its path buffers takes about 2 KB. */
STACK_TOP = 0xFFF0;
STACK_ROOM = 4096;

SECTIONS
{
    . = 0;
    .text : {
        KEEP(*(.text.start))
        *(.text .text.*)
    }
    .rodata : {
        *(.rodata .rodata.*)
        *(.data.rel.ro .data.rel.ro.*)
    }
    .data : {
        *(.data .data.*)
    }
    .bss (NOLOAD) : ALIGN(16) {
        __bss_start = .;
        *(.bss .bss.*)
        *(COMMON)
        __bss_end = .;
    }
    /DISCARD/ : {
        *(.eh_frame .eh_frame_hdr)
        *(.comment)
        *(.note .note.*)
    }
}

ASSERT(__bss_end <= STACK_TOP - STACK_ROOM,
       "the DOS stub's data leave too little room for its stack in the one segment")
