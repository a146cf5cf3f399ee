/* A program linked with packed relative relocations must name the C
   library's support for them, or the loader refuses it (the linker here does
   not add the name itself): one reference to the symbol of that version. */
extern const char kx_relr_version;
__asm__(".symver kx_relr_version, GLIBC_ABI_DT_RELR@GLIBC_ABI_DT_RELR");
__attribute__((used)) const void* const kx_relr_need = &kx_relr_version;
