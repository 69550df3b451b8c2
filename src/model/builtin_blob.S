/* The built-in model file, embedded verbatim in read-only data. Its arrays
 * start at 64-byte-aligned offsets in the file, so aligning the copy to 64
 * bytes keeps every array 64-byte aligned in memory. The symbol is internal
 * to the library: callers reach the arrays through quelnix_arrays. */
    .section .rodata.quelnix_model,"a",@progbits
    .balign 64
    .globl quelnix_model_blob
    .hidden quelnix_model_blob
    .type quelnix_model_blob, @object
quelnix_model_blob:
    .incbin QUELNIX_MODEL_FILE
    .size quelnix_model_blob, . - quelnix_model_blob

    .section .note.GNU-stack,"",@progbits
