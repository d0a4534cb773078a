#pragma once
// Shared by the orientation, metadata and colour tests: pictures written and
// read through our codecs, one-file batches, and peer programs (exiftool,
// Little CMS's jpgicc, ImageMagick) run through the shell.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "convert/batch_engine.h"
#include "convert/temp_folder.h"
#include "convert/test_pictures.h"
#include "formats/image_file.h"
#include "image/image.h"
#include "peer_support.h"
#include "shell_run.h"

namespace brimvale::test {

inline bool haveProgram(const std::string& name)
{
    return std::system(("command -v " + name + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::string shellQuoted(const std::string& s)
{
    std::string q = "'";
    for (char c : s)
        q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
}

/// One exiftool tag value, printed numerically (-n), of `path`; empty when absent.
inline std::string exifTag(const std::string& path, const std::string& tag)
{
    std::string out;
    runShell("exiftool -s3 -n -" + tag + " " + shellQuoted(path), &out);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

/// Several tags at once (one exiftool run): their values in order, "" where absent.
inline std::vector<std::string> exifTags(const std::string& path, const std::vector<std::string>& tags)
{
    std::string command = "exiftool -s3 -n -f";
    for (const std::string& t : tags)
        command += " -" + t;
    std::string out;
    runShell(command + " " + shellQuoted(path) + " 2>/dev/null", &out);
    std::vector<std::string> values;
    size_t start = 0;
    while (values.size() < tags.size() && start < out.size()) {
        const size_t end = out.find('\n', start);
        std::string line = out.substr(start, end == std::string::npos ? std::string::npos : end - start);
        values.push_back(line == "-" ? std::string() : line);
        start = end == std::string::npos ? out.size() : end + 1;
    }
    values.resize(tags.size());
    return values;
}

/// Writes `bmp` through our own writer of the name's extension; JPEG at
/// quality 100 without chroma subsampling, so flat blocks survive.
inline void savePicture(Image& bmp, const std::string& path)
{
    ImageFile io;
    io.attachBitmap(&bmp);
    io.params().jpegQuality = 100;
    io.params().jpegChromaSampling = 2;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    io.saveImage(path);
    ASSERT_FALSE(io.aborting) << path << ": " << io.status().reason;
}

/// Reads a picture as 24-bit colour.
inline std::unique_ptr<Image> loadPicture(const std::string& path)
{
    ImageFile io;
    io.loadImage(path);
    EXPECT_FALSE(io.aborting) << path << ": " << io.status().reason;
    auto bmp = std::make_unique<Image>();
    bmp->moveFrom(*io.bitmap());
    if (!bmp->empty() && bmp->pixelFormat() != PixelFormat::rgb24)
        bmp->setPixelFormat(PixelFormat::rgb24);
    return bmp;
}

/// Converts `source` alone with `settings` (destination and format set by the
/// caller); the file's result.
inline FileResult convertOne(const std::string& source, const ConvertSettings& settings)
{
    BatchJob job;
    job.entries.push_back(sourceEntryOf(source));
    job.settings = settings;
    Converter converter;
    BatchObserver quiet;
    const BatchSummary summary = runBatch(job, converter, quiet);
    EXPECT_EQ(summary.results.size(), 1u);
    return summary.results.empty() ? FileResult{} : summary.results[0];
}

}  // namespace brimvale::test
