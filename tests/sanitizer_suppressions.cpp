// Linked into every test program. Qt's font fallback keeps fontconfig patterns
// until the process ends, and the DICOM library keeps the decoders registered
// once per process; neither grows with the work done, so the leak checker is
// told to let them be. The HEVC encoder behind HEIC output (x265 3.5, through
// libheif) loses about 1 KB of its own per encoding, which no call of ours can
// free.
extern "C" const char* __lsan_default_suppressions();

extern "C" const char* __lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n"
           "leak:DcmCodecList::registerCodec\n"
           "leak:x265_malloc\n";
}
