// Linked into every test program. Qt's font fallback keeps fontconfig patterns
// until the process ends; the amount does not grow with the texts drawn, so
// the leak checker is told to let them be.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
