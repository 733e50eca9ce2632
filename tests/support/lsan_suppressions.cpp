// The stock gost provider keeps allocations of its initialisation that it
// never frees; LeakSanitizer would report them for every process that loads
// it through the token's arithmetic library without the module around it (the
// token module's own tests do). libcrypto has no frame pointers, so the
// suppression needs the slow unwinder to see the provider's frames: those
// binaries define KESTRION_SLOW_MALLOC_UNWIND. Everywhere else the fast one
// keeps the sanitizer runs some three times quicker; a leak report that stops
// in libcrypto reads in full with ASAN_OPTIONS=fast_unwind_on_malloc=0.
#define QX_SANITIZER_HOOK extern "C" __attribute__((visibility("default"), used)) const char*
QX_SANITIZER_HOOK __lsan_default_suppressions() {
  return "leak:register_ameth_gost\nleak:register_pmeth_gost\n";
}
#ifdef KESTRION_SLOW_MALLOC_UNWIND
QX_SANITIZER_HOOK __asan_default_options() { return "fast_unwind_on_malloc=0"; }
#endif
