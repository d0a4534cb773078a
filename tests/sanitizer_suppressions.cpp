// Linked into every test program. Qt's font fallback keeps fontconfig patterns
// until the process ends, and the DICOM library keeps the decoders registered
// once per process; neither grows with the work done, so the leak checker is
// told to let them be.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:DcmCodecList::registerCodec\n";
}
