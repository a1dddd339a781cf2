/* The DOS stub's start-up, the first bytes of its program image.
 *
 * DOS enters with CS = PSP + 10h (the image is linked at offset 0 of that
 * segment), DS = ES = PSP, and SS:SP as the executable header sets them.
 * While DS still names the program segment prefix, the start-up copies
 * what the program needs from it: the command tail at PSP:80h and the
 * program's full path, which DOS puts behind the environment's strings.
 * Then it makes the one segment of the tiny model (DS = ES = SS = CS),
 * sets the stack at the top of it, and calls main(argc, argv) with the
 * 32-bit calling convention of the compiler's -m16 code.  main's result is
 * the exit status.
 *
 * Everything up to dos_processor_checked is 8086 code: on an 8086, 80186
 * or 80286 the start-up says that the patcher needs an 80386, and ends with
 * the fatal status before anything is opened. */

        .code16
        .section .text.start, "ax"
        .globl _start
_start:
        cld
        /* The processor, by what FLAGS bits 12-15 do: an 8086 or 80186
         * keeps them all set, an 80286 in real mode keeps them all clear;
         * an 80386 lets a program change them.  The flags are put back as
         * they were found. */
        pushfw
        popw    %bx
        movw    %bx, %ax
        andw    $0x0FFF, %ax
        pushw   %ax
        popfw
        pushfw
        popw    %ax
        andw    $0xF000, %ax
        cmpw    $0xF000, %ax
        je      .Lnot_386
        movw    %bx, %ax
        orw     $0xF000, %ax
        pushw   %ax
        popfw
        pushfw
        popw    %ax
        pushw   %bx
        popfw
        testw   $0xF000, %ax
        jnz     dos_processor_checked
.Lnot_386:
        pushw   %cs
        popw    %ds
        movw    $dos_needs_386, %dx
        movb    $0x09, %ah
        int     $0x21
        movw    $0x4C15, %ax            /* the fatal status, 21 */
        int     $0x21

        .globl dos_processor_checked
dos_processor_checked:
        movw    %cs, %ax
        movw    %ax, %es

        /* Zero .bss first: the copies below go into it. */
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb

        /* The command tail: its length byte, its text and the CR behind
         * it, 128 bytes in all. */
        movw    $0x80, %si
        movw    $dos_command_tail, %di
        movw    $128, %cx
        rep movsb

        /* The environment: strings "NAME=value" up to an empty one, a word,
         * then the program's path.  A zero segment means there is none. */
        movw    0x2C, %ax
        movw    %ax, %es:dos_environment
        testw   %ax, %ax
        jz      .Lsegments
        movw    %ax, %ds
        xorw    %si, %si
.Lnext_string:
        cmpb    $0, (%si)
        je      .Lpath
.Lskip_string:
        lodsb
        testb   %al, %al
        jnz     .Lskip_string
        jmp     .Lnext_string
.Lpath:
        addw    $3, %si                 /* the empty string's NUL, the word */
        movw    $dos_program_name, %di
        movw    $127, %cx               /* the name buffer less its NUL */
.Lcopy_path:
        lodsb
        stosb
        testb   %al, %al
        loopnz  .Lcopy_path

.Lsegments:
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        cli
        movw    %ax, %ss
        movl    $0xFFF0, %esp           /* the -m16 code addresses with ESP */
        sti

        calll   dos_build_arguments
        pushl   $dos_argument_words
        pushl   %eax
        calll   main
        movb    $0x4C, %ah              /* the status is in AL */
        int     $0x21

        .section .rodata
dos_needs_386:
        .ascii  "This patcher needs an 80386 or later processor.\r\n$"
