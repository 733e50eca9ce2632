// The stock gost provider keeps allocations of its initialisation that it
// never frees; LeakSanitizer would report them for every process that loads
// it (the token's arithmetic library does in these tests). libcrypto has no
// frame pointers, so the suppression needs the slow unwinder to see the
// provider's frames.
#define QX_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used)) const char*
QX_SANITIZER_HOOK __lsan_default_suppressions() {
  return "leak:register_ameth_gost\nleak:register_pmeth_gost\n";
}
QX_SANITIZER_HOOK __asan_default_options() { return "fast_unwind_on_malloc=0"; }
