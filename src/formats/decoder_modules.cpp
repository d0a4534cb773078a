// The decoders kept in modules of their own (decoders/decoder_module.h),
// loaded on first use: the functions here stand in for them, so the rest of
// the program calls them like any other reader.
#include <dlfcn.h>

#include <cstdlib>
#include <string>

#include "formats/codec_params.h"
#include "formats/decoders/decoder_module.h"
#ifdef BRIMVALE_HAVE_LIBRAW
#include "formats/camera_raw.h"
#endif
#ifdef BRIMVALE_HAVE_DCMTK
#include "formats/dicom.h"
#endif
#ifdef BRIMVALE_HAVE_FFMPEG
#include "formats/avi.h"
#endif
#ifdef BRIMVALE_HAVE_LIBWMF
#include "formats/wmf.h"
#endif
#ifdef BRIMVALE_HAVE_JXR
#include "formats/hd_photo.h"
#endif
#ifdef BRIMVALE_HAVE_WEBP
#include "formats/webp.h"
#endif
#ifdef BRIMVALE_HAVE_AVIF
#include "formats/avif.h"
#endif
#ifdef BRIMVALE_HAVE_HEIF
#include "formats/heif.h"
#endif
#ifdef BRIMVALE_HAVE_JXL
#include "formats/jpeg_xl.h"
#endif

namespace brimvale {

namespace {

// Result of one load attempt: table is null whenever loading failed, and error then holds the
// reason; when a table was found, error stays empty.
struct LoadedModule {
    const DecoderModule* table = nullptr;
    std::string error;
};

/// The modules sit beside this library (or the program it is linked into),
/// unless BRIMVALE_DECODER_DIR names another folder.
std::string moduleFolder()
{
    // A variable that is set but empty counts as unset, so the folder falls back to the one
    // holding this code.
    if (const char* dir = std::getenv("BRIMVALE_DECODER_DIR"); dir && *dir)
        return dir;
    Dl_info info{};
    // dladdr on a function of this file names the shared object or program that contains it, and
    // only the folder part of that path is kept: dir/libself.so gives dir, and a bare file name
    // with no slash gives the current folder.
    if (dladdr(reinterpret_cast<void*>(&moduleFolder), &info) && info.dli_fname) {
        const std::string self = info.dli_fname;
        const size_t slash = self.rfind('/');
        return slash == std::string::npos ? "." : self.substr(0, slash);
    }
    return ".";
}

/// Loaded once and kept until the program ends.
LoadedModule loadModule(const char* file)
{
    LoadedModule m;
    const std::string path = moduleFolder() + "/" + file;
    // RTLD_NOW binds every symbol at load time, so a module with unresolved symbols fails here
    // with a dlerror text rather than during a later decode; RTLD_LOCAL keeps its symbols from
    // being used to resolve objects loaded later. The handle is never closed.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        // dlerror can return null, and the path alone then makes the message.
        m.error = why ? why : path + ": not loadable";
        return m;
    }
    // Every module exports its table under this one symbol name; the handle stays open even when
    // the symbol is not found.
    m.table = static_cast<const DecoderModule*>(dlsym(handle, "brimvaleDecoderModule"));
    if (!m.table)
        m.error = path + " has no decoder table";
    return m;
}

// Forwards a read to the module, or reports noCodec with the load error when the module or its
// read entry is absent; what names the format in that text, as in "the WebP decoder could not be
// loaded: ...".
[[maybe_unused]] void readThrough(const LoadedModule& m, const char* what, InStream& in, Image& bmp,
                                  CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    if (!m.table || !m.table->read) {
        progress.fail(IoError::noCodec, std::string("the ") + what + " decoder could not be loaded: " + m.error);
        return;
    }
    m.table->read(in, bmp, params, paramsOnly, progress);
}

// Works like readThrough for writing; a module that loaded but has no write entry leaves error
// empty, so the message then says the module has no writer.
[[maybe_unused]] void writeThrough(const LoadedModule& m, const char* what, OutStream& out, Image& bmp,
                                   CodecParams& params, ProgressRecord& progress)
{
    if (!m.table || !m.table->write) {
        progress.fail(IoError::noCodec, std::string("the ") + what + " encoder could not be loaded: " +
                                            (m.error.empty() ? std::string("the module has no writer") : m.error));
        return;
    }
    m.table->write(out, bmp, params, progress);
}

// Returns 0 when the module is absent or offers no frame count, the same value a file with no
// frames gives.
[[maybe_unused]] int framesThrough(const LoadedModule& m, InStream& in)
{
    return m.table && m.table->frameCount ? m.table->frameCount(in) : 0;
}

}  // namespace

#ifdef BRIMVALE_HAVE_LIBRAW
namespace {
// The function-local static loads on the first call only, with C++ thread-safe initialisation, and
// a failed load is remembered rather than retried.
const LoadedModule& cameraRawModule()
{
    static const LoadedModule m = loadModule("brimvale_camera_raw.so");
    return m;
}
}  // namespace

void readCameraRawStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    readThrough(cameraRawModule(), "camera raw", in, bmp, params, paramsOnly, progress);
}

bool isCameraRawStream(InStream& in)
{
    const LoadedModule& m = cameraRawModule();
    // An unloaded module makes the check answer false rather than report a failure.
    return m.table && m.table->recognises && m.table->recognises(in);
}
#endif

#ifdef BRIMVALE_HAVE_DCMTK
void readDicomStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    // Only one entry point uses this module, so its static lives inside the function itself.
    static const LoadedModule m = loadModule("brimvale_dicom.so");
    readThrough(m, "DICOM", in, bmp, params, paramsOnly, progress);
}
#endif

#ifdef BRIMVALE_HAVE_FFMPEG
namespace {
const LoadedModule& videoModule()
{
    static const LoadedModule m = loadModule("brimvale_video.so");
    return m;
}
}  // namespace

void readAviStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    readThrough(videoModule(), "video", in, bmp, params, paramsOnly, progress);
}

int aviFrameCount(InStream& in)
{
    const LoadedModule& m = videoModule();
    // Answers 0 when the module did not load or has no frame count entry.
    return m.table && m.table->frameCount ? m.table->frameCount(in) : 0;
}
#endif

#ifdef BRIMVALE_HAVE_LIBWMF
void readWmfStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    // Loaded on the first metafile read only, like the other modules.
    static const LoadedModule m = loadModule("brimvale_wmf.so");
    readThrough(m, "metafile", in, bmp, params, paramsOnly, progress);
}
#endif

#ifdef BRIMVALE_HAVE_JXR
namespace {
const LoadedModule& hdPhotoModule()
{
    static const LoadedModule m = loadModule("brimvale_hd_photo.so");
    return m;
}
}  // namespace

void readHdPhotoStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    readThrough(hdPhotoModule(), "HD Photo", in, bmp, params, paramsOnly, progress);
}

void writeHdPhotoStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    const LoadedModule& m = hdPhotoModule();
    // An empty error here means the module loaded but its table has no write entry.
    if (!m.table || !m.table->write) {
        progress.fail(IoError::noCodec, "the HD Photo encoder could not be loaded: " +
                                            (m.error.empty() ? std::string("the module has no writer") : m.error));
        return;
    }
    m.table->write(out, bmp, params, progress);
}
#endif

#ifdef BRIMVALE_HAVE_WEBP
namespace {
const LoadedModule& webpModule()
{
    static const LoadedModule m = loadModule("brimvale_webp.so");
    return m;
}
}  // namespace

void readWebpStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    readThrough(webpModule(), "WebP", in, bmp, params, paramsOnly, progress);
}

void writeWebpStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    writeThrough(webpModule(), "WebP", out, bmp, params, progress);
}

int webpFrameCount(InStream& in)
{
    return framesThrough(webpModule(), in);
}

void writeAnimatedWebp(OutStream& out, std::span<const AnimationFrame> frames, CodecParams& params,
                       ProgressRecord& progress)
{
    const LoadedModule& m = webpModule();
    // Fails with noCodec when the module did not load or offers no animation writer; the fallback
    // text applies only in the second case.
    if (!m.table || !m.table->writeAnimation) {
        progress.fail(IoError::noCodec, "the WebP encoder could not be loaded: " +
                                            (m.error.empty() ? std::string("the module has no animation writer") : m.error));
        return;
    }
    // The span reaches the module as a plain pointer and count.
    m.table->writeAnimation(out, frames.data(), frames.size(), params, progress);
}
#endif

#ifdef BRIMVALE_HAVE_AVIF
namespace {
const LoadedModule& avifModule()
{
    static const LoadedModule m = loadModule("brimvale_avif.so");
    return m;
}
}  // namespace

void readAvifStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    readThrough(avifModule(), "AVIF", in, bmp, params, paramsOnly, progress);
}

void writeAvifStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    writeThrough(avifModule(), "AVIF", out, bmp, params, progress);
}

int avifFrameCount(InStream& in)
{
    return framesThrough(avifModule(), in);
}
#endif

#ifdef BRIMVALE_HAVE_HEIF
namespace {
const LoadedModule& heifModule()
{
    static const LoadedModule m = loadModule("brimvale_heif.so");
    return m;
}
}  // namespace

void readHeifStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    readThrough(heifModule(), "HEIF", in, bmp, params, paramsOnly, progress);
}

void writeHeifStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    writeThrough(heifModule(), "HEIF", out, bmp, params, progress);
}

int heifImageCount(InStream& in)
{
    return framesThrough(heifModule(), in);
}
#endif

#ifdef BRIMVALE_HAVE_JXL
namespace {
const LoadedModule& jpegXlModule()
{
    static const LoadedModule m = loadModule("brimvale_jpeg_xl.so");
    return m;
}
}  // namespace

void readJpegXlStream(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly, ProgressRecord& progress)
{
    readThrough(jpegXlModule(), "JPEG XL", in, bmp, params, paramsOnly, progress);
}

void writeJpegXlStream(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress)
{
    writeThrough(jpegXlModule(), "JPEG XL", out, bmp, params, progress);
}

bool recompressJpegAsJpegXl(OutStream& out, const uint8_t* jpeg, size_t size, CodecParams& params,
                            ProgressRecord& progress)
{
    const LoadedModule& m = jpegXlModule();
    // False covers three cases alike: no module, no recompressJpeg entry, or that entry returning
    // false; this wrapper reports nothing to progress itself.
    return m.table && m.table->recompressJpeg && m.table->recompressJpeg(out, jpeg, size, params, progress);
}
#endif

}  // namespace brimvale
