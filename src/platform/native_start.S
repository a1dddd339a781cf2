/* The stub's own process entry, in place of the C library's start files:
 * it hands main, the argument count and the words to the C library's
 * start routine, as those files do, and costs the stub none of their
 * other code (constructors, destructors, profiling hooks), of which it has
 * none.  The kernel leaves the count at the stack pointer, the words
 * behind it, and in RDX the dynamic loader's finishing routine. */
        .text
        .globl  _start
        .type   _start, @function
_start:
        xorl    %ebp, %ebp              /* the outermost frame */
        movq    %rdx, %r9               /* rtld_fini */
        popq    %rsi                    /* argc */
        movq    %rsp, %rdx              /* argv */
        andq    $-16, %rsp              /* the ABI's alignment for the call */
        pushq   %rax
        pushq   %rsp                    /* stack_end */
        xorl    %r8d, %r8d              /* fini: none */
        xorl    %ecx, %ecx              /* init: none */
        movl    $main, %edi
        call    *__libc_start_main@GOTPCREL(%rip)
        hlt                             /* it never returns */
        .size   _start, . - _start
        .section .note.GNU-stack, "", @progbits
