// LeakSanitizer suppressions for the window's test programs (scripts/test --sanitize),
// found by the sanitizer through this hook: allocations of system libraries that live as
// long as the process. fontconfig keeps what it parsed from its configuration files.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
