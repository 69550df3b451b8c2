/* The built-in model file, embedded verbatim in the module's data; 64-byte
 * aligned as in the native library (quelnix_model_blob.S), whose directives
 * the WebAssembly assembler does not take. */
#define QX_STR(x) #x
#define QX_XSTR(x) QX_STR(x)
__asm__(".section .rodata.quelnix_model,\"\",@\n"
        ".p2align 6\n"
        ".globl quelnix_model_blob\n"
        ".hidden quelnix_model_blob\n"
        "quelnix_model_blob:\n"
        ".incbin " QX_XSTR(QUELNIX_MODEL_FILE) "\n"
        ".size quelnix_model_blob, . - quelnix_model_blob\n");
