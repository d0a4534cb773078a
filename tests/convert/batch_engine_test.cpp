/*
 * Tests the batch conversion engine. Most tests write small source pictures into a temporary
 * folder, run convertBatch through the fixture's run helper and check the output files' parameters
 * or pixels, the per-file results and the observer calls a Recorder captured. One Converter and
 * one Recorder live for a whole test, so later runs in a test see earlier outputs and the
 * converter's last output parameters. Tests that set collision to replace do so because they reuse
 * an output name. CaptureHook copies the work picture at the frame step; it is reached only when
 * settings enable the frame. Table tests cover resizeRequestFor, iconSizesFor, bestIconIndex and
 * startCheck directly, and startBatch is driven through the recorder's yes or no answer.
 */
#include "convert/batch_engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert/batch_window.h"
#include "convert/temp_folder.h"
#include "convert/test_pictures.h"
#include "formats/gif.h"
#include "formats/image_file.h"
#include "image/image.h"

namespace brimvale {
namespace {

using test::TempFolder;
namespace fs = std::filesystem;

// Used as settings.filter wherever a test needs exact output sizes or pure source colours after
// resampling.
constexpr int kFilterNearest = 7;

using test::writePicture;

// Reads only the file's parameters (size, samples, icon table, resolution), not its pixels.
CodecParams paramsOf(const std::string& path)
{
    ImageFile io;
    io.readImageParams(path);
    return io.params();
}

// bmp() returns a reference into io, so it is valid only while this Loaded object lives.
struct Loaded {
    ImageFile io;
    Image& bmp() { return *io.bitmap(); }
};

// Returned through unique_ptr so bmp() keeps referring to one object. A load that aborts is
// reported but does not stop the test.
std::unique_ptr<Loaded> load(const std::string& path)
{
    auto l = std::make_unique<Loaded>();
    l->io.loadImage(path);
    EXPECT_FALSE(l->io.aborting) << path;
    return l;
}

// Appends every observer call in the order it arrives so tests can compare whole sequences.
// confirm() logs the question separately from messages and answers with `answer`, which tests set
// to choose yes or no.
class Recorder : public ConvertObserver {
public:
    void stateChanged(BatchState state, const std::string& fileName) override { states.emplace_back(state, fileName); }
    void setProgress(int done, int total) override { progress.emplace_back(done, total); }
    void setPanelVisible(bool v) override { panel.push_back(v); }
    void fileDone(const FileResult& r) override { results.push_back(r); }
    void showMessage(const std::string& caption, const std::string& text, MessageKind kind) override
    {
        messages.push_back({caption, text, kind});
    }
    bool confirm(const std::string& caption, const std::string& text) override
    {
        questions.push_back({caption, text, MessageKind::question});
        return answer;
    }

    struct Message {
        std::string caption, text;
        MessageKind kind;
    };
    std::vector<std::pair<BatchState, std::string>> states;
    std::vector<std::pair<int, int>> progress;
    std::vector<bool> panel;
    std::vector<FileResult> results;
    std::vector<Message> messages;
    std::vector<Message> questions;
    bool answer = true;
};

/// Sees the work picture where the frame would be laid on: after resize and tone.
class CaptureHook : public PipelineHooks {
public:
    bool prepareFrame(const ConvertSettings&) override { return true; }
    // Keeps layer 0's bitmap in captured and pushes one merge flag per call. The length of merges
    // therefore shows how many times the frame step ran for a file.
    void applyFrame(LayeredPicture& work, bool merge) override
    {
        captured.assign(work.layer(0).bitmap);
        merges.push_back(merge);
    }
    Image captured;
    std::vector<bool> merges;
};

class BatchEngine : public testing::Test {
protected:
    // Every run writes BMP into m_dir/out unless a test changes it. The folder is created up
    // front; startCheck below treats a missing destination as a refusal.
    BatchEngine()
    {
        m_settings.destination = m_dir / "out";
        m_settings.format = kFormatBmp;
        fs::create_directories(m_dir / "out");
    }

    std::string src(const std::string& name) const { return m_dir / ("src/" + name); }
    std::string out(const std::string& name) const { return m_dir / ("out/" + name); }

    // Builds a job with one checked entry per path and copies m_settings at call time, so changes
    // between runs affect only later runs. jobs above 1 runs parallel workers, and planAhead names
    // all outputs before converting.
    BatchSummary run(const std::vector<std::string>& sources, PipelineHooks* hooks = nullptr, int jobs = 1,
                     bool planAhead = false)
    {
        BatchJob job;
        for (const std::string& s : sources)
            job.entries.push_back(sourceEntryOf(s));
        job.settings = m_settings;
        job.jobs = jobs;
        job.planAhead = planAhead;
        return convertBatch(job, m_converter, m_recorder, hooks);
    }

    /// Sets the frame on so CaptureHook gets the work picture.
    void enableCapture()
    {
        m_settings.frame = true;
        m_settings.frameIndex = 0;
    }

    TempFolder m_dir;
    ConvertSettings m_settings;
    Converter m_converter;
    Recorder m_recorder;
};

// ---- sizes ----

TEST_F(BatchEngine, ResizeRotateAndCutGiveTheOutputSize)
{
    struct Case {
        const char* name;
        int w, h;
        ResizeMode mode;
        int scale, width, height;
        bool cut;
        // The rotation index picks the turn as in the case names: 0 is 90 degrees, 1 is -90, 2 is
        // 180.
        int rotation;   // -1 none
        int outW, outH;
    };
    // The widths show round-half-to-even: 5 at 50% is 2.5 and becomes 2, while 7 at 50% is 3.5 and
    // becomes 4. The height follows from the width rather than being rounded on its own.
    const Case cases[] = {
        {"5 px at 50% (2.5 to even)", 5, 3, ResizeMode::scale, 50, 0, 0, false, -1, 2, 1},
        {"7 px at 50% (3.5 to even)", 7, 3, ResizeMode::scale, 50, 0, 0, false, -1, 4, 1},
        {"400x300 at 50%", 400, 300, ResizeMode::scale, 50, 0, 0, false, -1, 200, 150},
        {"fit inside 200x200", 400, 300, ResizeMode::fixedSize, 0, 200, 200, false, -1, 200, 150},
        {"cover 200x200 and cut", 400, 300, ResizeMode::fixedSize, 0, 200, 200, true, -1, 200, 200},
        {"fixed size of the source with cut", 400, 300, ResizeMode::fixedSize, 0, 400, 300, true, -1, 400, 300},
        {"90 degrees then 50%", 400, 300, ResizeMode::scale, 50, 0, 0, false, 0, 150, 200},
        {"-90 degrees, no resize", 40, 30, ResizeMode::scale, 100, 0, 0, false, 1, 30, 40},
        {"180 degrees keeps the size", 40, 30, ResizeMode::scale, 100, 0, 0, false, 2, 40, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case's position in the array names its source, so each case reads and writes its own
        // files.
        const std::string source = src(std::string("r") + std::to_string(&c - cases) + ".bmp");
        writePicture(source, c.w, c.h);
        // Resize is off only for rotation at 100%, so those cases test the turn alone. "90 degrees
        // then 50%" turns 400x300 into 300x400 and halves it to 150x200.
        m_settings.resize = c.rotation < 0 || c.scale != 100;
        m_settings.resizeMode = c.mode;
        m_settings.scalePercent = c.scale;
        m_settings.width = c.width;
        m_settings.height = c.height;
        m_settings.resizeCut = c.cut;
        m_settings.filter = kFilterNearest;
        m_settings.rotate = c.rotation >= 0;
        m_settings.rotation = std::max(c.rotation, 0);
        const BatchSummary s = run({source});
        ASSERT_EQ(s.results.size(), 1u);
        ASSERT_TRUE(s.results[0].ok) << s.results[0].reason;
        const CodecParams p = paramsOf(s.results[0].output);
        EXPECT_EQ(p.width, c.outW);
        EXPECT_EQ(p.height, c.outH);
    }
}

// A ResizeRequest fixes either the width or the height and leaves the other at -1 to keep the
// aspect ratio. cut says whether the canvas is cropped afterwards. To fit 400x300 into 200x200,
// the relatively wider source fixes the width (200x150). To cover it, the height is fixed
// (266x200) and then cut. When the source already has the target size, no cut is needed.
TEST(ResizeRequest, FollowsTheModeAndTheCut)
{
    struct Case {
        const char* name;
        ResizeMode mode;
        int scale, width, height;
        bool cut;
        int w0, h0;
        ResizeRequest expected;
    };
    const Case cases[] = {
        {"scale rounds halves to even", ResizeMode::scale, 50, 0, 0, false, 5, 9, {2, -1, false}},
        {"scale 150% of 3", ResizeMode::scale, 150, 0, 0, false, 3, 9, {4, -1, false}},   // 4.5 -> 4
        {"scale 250% of 3", ResizeMode::scale, 250, 0, 0, false, 3, 9, {8, -1, false}},   // 7.5 -> 8
        {"wider target, fit", ResizeMode::fixedSize, 0, 200, 200, false, 400, 300, {200, -1, false}},
        {"wider target, cut", ResizeMode::fixedSize, 0, 200, 200, true, 400, 300, {-1, 200, true}},
        {"taller target, fit", ResizeMode::fixedSize, 0, 200, 200, false, 300, 400, {-1, 200, false}},
        {"taller target, cut", ResizeMode::fixedSize, 0, 200, 200, true, 300, 400, {200, -1, true}},
        {"same ratio counts as taller", ResizeMode::fixedSize, 0, 200, 150, false, 400, 300, {200, -1, false}},
        {"own size with cut: no canvas cut", ResizeMode::fixedSize, 0, 400, 300, true, 400, 300, {-1, 300, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ConvertSettings s;
        s.resizeMode = c.mode;
        s.scalePercent = c.scale;
        s.width = c.width;
        s.height = c.height;
        s.resizeCut = c.cut;
        const ResizeRequest r = resizeRequestFor(s, c.w0, c.h0);
        EXPECT_EQ(r.width, c.expected.width);
        EXPECT_EQ(r.height, c.expected.height);
        EXPECT_EQ(r.cut, c.expected.cut);
    }
}

// Covering 200x200 from 400x300 resamples to 266x200 first and then cuts 33
// columns off each side: a green band of the leftmost 60 source columns
// (40 columns at 266 wide) keeps only about 7 columns.
TEST_F(BatchEngine, CutCentresThePictureResampledToCover)
{
    const std::string source = src("band.bmp");
    // The band covers the leftmost 60 of 400 columns; the rest is white.
    writePicture(source, 400, 300, [](int x, int) { return x < 60 ? Rgb{0, 255, 0} : Rgb{255, 255, 255}; });
    m_settings.resize = true;
    m_settings.resizeMode = ResizeMode::fixedSize;
    m_settings.width = 200;
    m_settings.height = 200;
    m_settings.resizeCut = true;
    m_settings.filter = kFilterNearest;
    const BatchSummary s = run({source});
    ASSERT_TRUE(s.results.at(0).ok);
    auto l = load(s.results[0].output);
    ASSERT_EQ(l->bmp().width(), 200);
    int green = 0;
    // Counts green along the middle row; with the nearest filter every pixel is pure green or pure
    // white, so exact comparison works.
    for (int x = 0; x < 200; ++x)
        green += l->bmp().pixelRGB(x, 100) == Rgb{0, 255, 0};
    // About 60 * 266 / 400 = 39.9 green columns remain, and 33 are cut, leaving 7. One either way
    // allows for where the sampling lands at the band edge.
    EXPECT_GE(green, 6);
    EXPECT_LE(green, 8);
}

// Sizes go 16, 32, 48, 64 and then double to 128 and 256, stopping at the smaller side. A side of
// -1 sets no limit; 256 is the largest, and a picture under 16 still gets the 16 entry. For
// example, 1000x40 stops at 32 because 48 exceeds 40.
TEST(IconSizes, GrowByThenDoubleUpToTheSmallerSide)
{
    struct Case {
        int w, h;
        std::vector<int> sizes;
    };
    const Case cases[] = {
        {300, 200, {16, 32, 48, 64, 128}},
        {20, 20, {16}},
        {1000, 40, {16, 32}},
        {100, -1, {16, 32, 48, 64}},
        {-1, 256, {16, 32, 48, 64, 128, 256}},
        {5000, 5000, {16, 32, 48, 64, 128, 256}},
        {8, 8, {16}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << 'x' << c.h);
        EXPECT_EQ(iconSizesFor(c.w, c.h), c.sizes);
    }
}

TEST_F(BatchEngine, IconOutputsHoldOneImagePerSizeWithTheModeDepth)
{
    struct Case {
        int w, h, colourMode;
        std::vector<int> sizes;
        int bits;
    };
    // Colour mode 0 gives 1 bit per pixel in each icon entry; the true-colour mode gives 24.
    const Case cases[] = {
        {300, 200, kColourTrue, {16, 32, 48, 64, 128}, 24},
        {20, 20, kColourTrue, {16}, 24},
        {1000, 40, kColourTrue, {16, 32}, 24},
        {40, 40, 0, {16, 32}, 1},
    };
    m_settings.format = kFormatIco;
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << 'x' << c.h << " mode " << c.colourMode);
        const std::string source = src(std::to_string(c.w) + "x" + std::to_string(c.h) + ".bmp");
        writePicture(source, c.w, c.h);
        m_settings.colourMode = c.colourMode;
        const BatchSummary s = run({source});
        ASSERT_TRUE(s.results.at(0).ok) << s.results[0].reason;
        const std::string ico = s.results[0].output;
        // The file must hold exactly one image per size in the list, each square and at the mode's
        // depth.
        ASSERT_EQ(imageCountOfFile(ico), int(c.sizes.size()));
        const CodecParams p = paramsOf(ico);
        for (size_t i = 0; i < c.sizes.size(); ++i) {
            EXPECT_EQ(p.icoSizes[i][0], c.sizes[i]);
            EXPECT_EQ(p.icoSizes[i][1], c.sizes[i]);
            EXPECT_EQ(p.icoBitCounts[i], c.bits);
        }
    }
}

// ---- icon transparency ----

TEST_F(BatchEngine, IconKeyingMakesTheToleranceBoxTransparentAndRecoloursTheKey)
{
    // Bottom-left (10, 20, 30); tolerance 5 keys red 5..15, green 15..25, blue 25..35.
    const Rgb key{30, 20, 10};   // stored blue, green, red
    const std::string source = src("key.bmp");
    writePicture(source, 4, 2, [&](int x, int y) -> Rgb {
        if (y == 1)
            return key;
        switch (x) {
        case 0: return Rgb{35, 25, 15};   // every channel at the top of its range
        case 1: return Rgb{25, 15, 5};    // at the bottom
        case 2: return Rgb{30, 20, 16};   // red one past
        default: return Rgb{36, 20, 10};  // blue one past
        }
    });
    m_settings.format = kFormatIco;
    m_settings.iconTransparent = true;
    m_settings.transparencyTolerance = 5;
    enableCapture();
    CaptureHook hook;
    const BatchSummary s = run({source}, &hook);
    ASSERT_TRUE(s.results.at(0).ok) << s.results[0].reason;

    const Image& b = hook.captured;
    ASSERT_TRUE(b.hasAlpha());
    // Pixels 0 and 1 sit at the edges of the tolerance box and become transparent. Pixels 2 and 3
    // are one past in a single channel and stay opaque.
    EXPECT_EQ(b.alphaAt(0, 0), 0);
    EXPECT_EQ(b.alphaAt(1, 0), 0);
    EXPECT_EQ(b.alphaAt(2, 0), 255);
    EXPECT_EQ(b.alphaAt(3, 0), 255);
    EXPECT_EQ(b.pixelRGB(0, 0), (Rgb{35, 25, 15}));   // keyed, colour kept
    for (int x = 0; x < 4; ++x) {
        // Every key-coloured pixel is both transparent and recoloured to 192 grey, unlike keyed
        // pixels of another colour.
        EXPECT_EQ(b.pixelRGB(x, 1), (Rgb{192, 192, 192})) << x;
        EXPECT_EQ(b.alphaAt(x, 1), 0) << x;
    }
}

TEST_F(BatchEngine, IconKeyingNeedsTheIconFormatChosen)
{
    // As-original with an icon source: the transparency box is hidden, so it does not count.
    const std::string source = src("plain.bmp");
    writePicture(source, 4, 4, [](int, int) { return Rgb{30, 20, 10}; });
    m_settings.format = kFormatBmp;
    m_settings.iconTransparent = true;
    enableCapture();
    CaptureHook hook;
    run({source}, &hook);
    // With a non-icon output format, iconTransparent is ignored and no alpha channel is added.
    EXPECT_FALSE(hook.captured.hasAlpha());
}

// ---- icons as sources ----

TEST_F(BatchEngine, BestIconIndexPicksTheWidestThenTheDeepestThenTheFirst)
{
    const std::string ico = src("multi.ico");
    {
        ImageFile io;
        ASSERT_TRUE(io.bitmap()->allocate(40, 40, PixelFormat::rgb24));
        io.bitmap()->fill(double(rgbColor(200, 40, 40)));
        CodecParams& p = io.params();
        // The entries are 16/24 bit, 32/8, 32/24, 32/24 and 24/32. The widest is 32 (entries 1 to
        // 3), the deepest of those is 24 bits (entries 2 and 3), and the first of those is entry
        // 2.
        const int sizes[] = {16, 32, 32, 32, 24};
        const int bits[] = {24, 8, 24, 24, 32};
        for (size_t i = 0; i < 5; ++i) {
            p.icoSizes[i] = {sizes[i], sizes[i]};
            p.icoBitCounts[i] = bits[i];
        }
        // An entry of width 0 ends the icon list.
        p.icoSizes[5] = {0, 0};
        fs::create_directories(m_dir / "src");
        io.saveImage(ico);
        ASSERT_FALSE(io.aborting);
    }
    CodecParams p = paramsOf(ico);
    EXPECT_EQ(bestIconIndex(ico, p), 2);

    // Only the entries up to the first of width 0 count.
    p.icoSizes[1] = {0, 0};
    // Entry 1 now ends the list, so only entry 0 counts.
    EXPECT_EQ(bestIconIndex(ico, p), 0);
    // A file that is no icon has no entries.
    EXPECT_EQ(bestIconIndex(m_dir / "none.ico", p), 0);

    // The batch reads that image: the output is 32 x 32.
    const BatchSummary s = run({ico});
    ASSERT_TRUE(s.results.at(0).ok) << s.results[0].reason;
    // The 32-wide output shows the batch reads the entry bestIconIndex picks, not the 40x40 bitmap
    // the file was written from.
    EXPECT_EQ(paramsOf(s.results[0].output).width, 32);
}

// ---- naming ----

TEST_F(BatchEngine, AsOriginalKeepsTheExtensionAsWritten)
{
    const std::string source = src("Photo.PNG");
    writePicture(source, 6, 4);
    m_settings.format = kFormatAsOriginal;
    const BatchSummary s = run({source});
    ASSERT_TRUE(s.results.at(0).ok) << s.results[0].reason;
    EXPECT_EQ(s.results[0].output, out("Photo.PNG"));
    // The output starts with the PNG signature, so the source format was kept, not just the name.
    EXPECT_EQ(test::readFile(out("Photo.PNG")).substr(0, 4), "\x89PNG");
}

TEST_F(BatchEngine, AutoRenameCountsPastTakenNamesInListOrder)
{
    // Runs twice, naming outputs in turn and naming them ahead. Each pass gets a new temporary
    // folder, so both start with the same taken a.bmp.
    for (bool ahead : {false, true}) {
        SCOPED_TRACE(ahead ? "named ahead" : "named in turn");
        TempFolder dir;
        m_settings.destination = dir / "out";
        fs::create_directories(dir / "out");
        test::writeFile(dir / "out/a.bmp", "taken");
        const std::vector<std::string> sources{dir / "x/a.png", dir / "y/a.png", dir / "x/b.png"};
        for (const std::string& s : sources)
            writePicture(s, 3, 3);
        const BatchSummary s = run(sources, nullptr, 1, ahead);
        ASSERT_EQ(s.results.size(), 3u);
        // Two sources named a in different folders collide on a.bmp. The first in the list gets _1
        // and the second _2, and the existing file is left alone.
        EXPECT_EQ(s.results[0].output, dir / "out/a_1.bmp");
        EXPECT_EQ(s.results[1].output, dir / "out/a_2.bmp");
        EXPECT_EQ(s.results[2].output, dir / "out/b.bmp");
        EXPECT_EQ(test::readFile(dir / "out/a.bmp"), "taken");
        EXPECT_EQ(s.converted(), 3);
    }
}

TEST_F(BatchEngine, ReplaceModeLetsTheLaterSourceWinAlsoInParallel)
{
    m_settings.collision = CollisionRule::replace;
    // Three of the four sources map to a.bmp, with sizes 3x3, 4x3 and 5x4. The last in the list,
    // q/a.png at 5x4, must win for one, two or three workers.
    const std::vector<std::string> sources{src("p/a.png"), src("a.bmp"), src("c.png"), src("q/a.png")};
    writePicture(sources[0], 3, 3);
    writePicture(sources[1], 4, 3);
    writePicture(sources[2], 2, 2);
    writePicture(sources[3], 5, 4);
    for (int jobs : {1, 2, 3}) {
        SCOPED_TRACE(jobs);
        // Naming ahead is switched on only for parallel runs.
        const BatchSummary s = run(sources, nullptr, jobs, jobs > 1);
        EXPECT_EQ(s.converted(), 4);
        const CodecParams p = paramsOf(out("a.bmp"));
        EXPECT_EQ(p.width, 5);
        EXPECT_EQ(p.height, 4);
    }
}

// ---- failures and summary ----

TEST_F(BatchEngine, MissingSourceIsNamedInTheSummaryWhileTheOthersConvert)
{
    writePicture(src("a.png"), 3, 3);
    writePicture(src("c.png"), 3, 3);
    const std::string gone = src("gone.png");
    m_settings.collision = CollisionRule::replace;
    const BatchSummary s = run({src("a.png"), gone, src("c.png")});
    // failedList puts CRLF before each failed path, so a single failure starts with a line break.
    EXPECT_EQ(s.failedList, "\r\n" + gone);
    ASSERT_EQ(s.results.size(), 3u);
    EXPECT_FALSE(s.results[1].ok);
    EXPECT_EQ(s.results[1].reason, "file not found");
    EXPECT_TRUE(fs::exists(out("a.bmp")));
    EXPECT_TRUE(fs::exists(out("c.bmp")));
    // Any failure turns the one summary message into an error-kind message with the same text
    // summaryText builds.
    ASSERT_EQ(m_recorder.messages.size(), 1u);
    const Recorder::Message& m = m_recorder.messages[0];
    EXPECT_EQ(m.kind, MessageKind::error);
    EXPECT_EQ(m.text, summaryText(s, kLanguageEnglish).text);
}

TEST_F(BatchEngine, FailuresSayWhy)
{
    writePicture(src("a.png"), 3, 3);
    // A valid PNG signature followed by junk makes the PNG reader itself fail, not the type
    // detection.
    test::writeFile(src("broken.png"), "\x89PNG\r\n\x1a\n but nothing else");
    test::writeFile(src("notes.xyz"), "text");

    // Cursors are read only: kept in their own format they cannot be written.
    writePicture(src("a.ico"), 3, 3);
    std::string cursor = test::readFile(src("a.ico"));
    // Writes 2 into the low byte of the icon header's type field, which marks the file as a
    // cursor.
    cursor[2] = 2;
    test::writeFile(src("a.cur"), cursor);
    m_settings.format = kFormatAsOriginal;
    BatchSummary s = run({src("a.cur")});
    ASSERT_EQ(s.results.size(), 1u);
    EXPECT_EQ(s.results[0].reason, "no writer for .cur in this build");
    EXPECT_FALSE(fs::exists(out("a.cur")));

    m_settings.format = kFormatBmp;
    s = run({src("broken.png"), src("notes.xyz")});
    ASSERT_EQ(s.results.size(), 2u);
    // libpng's own words follow the type.
    EXPECT_EQ(s.results[0].reason.rfind("cannot read the .png file: ", 0), 0u) << s.results[0].reason;
    EXPECT_EQ(s.results[0].reason.find("damaged or unsupported"), std::string::npos) << s.results[0].reason;
    EXPECT_EQ(s.results[1].reason, "unknown file type .xyz");
    EXPECT_FALSE(fs::exists(out("broken.bmp")));
    EXPECT_EQ(s.failedList, "\r\n" + src("broken.png") + "\r\n" + src("notes.xyz"));

    // A folder, a pipe or a missing file in the list is named for what it is.
    fs::create_directory(src("folder.png"));
    // mkfifo makes a named pipe at the path, so the list holds a non-regular file.
    ASSERT_EQ(::mkfifo(src("pipe.png").c_str(), 0600), 0);
    s = run({src("folder.png"), src("pipe.png"), src("gone.png")});
    ASSERT_EQ(s.results.size(), 3u);
    EXPECT_EQ(s.results[0].reason, "a folder, not a file");
    EXPECT_EQ(s.results[1].reason, "not a regular file");
    EXPECT_EQ(s.results[2].reason, "file not found");
}

// An exception from one file fails that file only, with its message.
TEST_F(BatchEngine, AnExceptionFailsOnlyItsFile)
{
    class Exploding : public CaptureHook {
    public:
        void applyFrame(LayeredPicture&, bool) override
        {
            // Only the second file's frame step throws, so the first and third files must still
            // convert.
            if (++calls == 2)
                throw std::runtime_error("frame exploded");
        }
        int calls = 0;
    } hook;
    enableCapture();
    const std::vector<std::string> sources{src("a.png"), src("b.png"), src("c.png")};
    for (const std::string& s : sources)
        writePicture(s, 3, 3);
    const BatchSummary s = run(sources, &hook);
    ASSERT_EQ(s.results.size(), 3u);
    EXPECT_TRUE(s.results[0].ok);
    EXPECT_FALSE(s.results[1].ok);
    EXPECT_EQ(s.results[1].reason, "frame exploded");
    EXPECT_TRUE(s.results[2].ok);
    // The failed file leaves no output behind.
    EXPECT_FALSE(fs::exists(out("b.bmp")));
    EXPECT_EQ(s.failedList, "\r\n" + sources[1]);
}

TEST_F(BatchEngine, ProgressCountsEveryEntryAndSuccessIgnoresUncheckedOnes)
{
    writePicture(src("a.png"), 3, 3);
    writePicture(src("c.png"), 3, 3);
    BatchJob job;
    job.entries = {sourceEntryOf(src("a.png")), sourceEntryOf(src("b.png")), sourceEntryOf(src("c.png"))};
    // The unchecked entry counts in the progress total of 3 but produces no result and no
    // processing state.
    job.entries[1].checked = false;   // and missing: never looked at
    job.settings = m_settings;
    const BatchSummary s = convertBatch(job, m_converter, m_recorder);
    EXPECT_EQ(s.results.size(), 2u);
    // Progress reports all entries done and then resets to zero with the same total.
    const std::vector<std::pair<int, int>> expected{{0, 3}, {1, 3}, {2, 3}, {3, 3}, {0, 3}};
    EXPECT_EQ(m_recorder.progress, expected);
    const std::vector<std::pair<BatchState, std::string>> states{
        {BatchState::ready, ""}, {BatchState::processing, "a.png"}, {BatchState::processing, "c.png"},
        {BatchState::idle, ""}};
    EXPECT_EQ(m_recorder.states, states);
    // The panel is shown once at the start and hidden once at the end.
    EXPECT_EQ(m_recorder.panel, (std::vector<bool>{true, false}));
    ASSERT_EQ(m_recorder.messages.size(), 1u);
    EXPECT_EQ(m_recorder.messages[0].kind, MessageKind::information);
    EXPECT_EQ(m_recorder.messages[0].text, summaryText(s, kLanguageEnglish).text);
}

TEST_F(BatchEngine, NoFormatChosenEndsAtOnceWithoutSummary)
{
    writePicture(src("a.png"), 3, 3);
    // -1 means no format chosen. The run reports ran false and shows no summary, but still shows
    // and hides the panel.
    m_settings.format = -1;
    const BatchSummary s = run({src("a.png")});
    EXPECT_FALSE(s.ran);
    EXPECT_TRUE(s.results.empty());
    EXPECT_TRUE(m_recorder.messages.empty());
    EXPECT_EQ(m_recorder.panel, (std::vector<bool>{true, false}));
    EXPECT_TRUE(fs::is_empty(m_dir / "out"));
}

// ---- carried parameters ----

// Three frames red, green, blue with delays 10, 20, 30, written by our own GIF
// writer and frame insertion.
void writeThreeFrameGif(const std::string& path)
{
    // Colours are stored blue, green, red, so index 0 is red, as the test below reads it.
    const Rgb colours[3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
    // The blue frame (i = 2) creates the file, and the other two are inserted. Since the test
    // reads frame i as colours[i] with delay 10 * (i + 1), each inserted frame lands before those
    // already written.
    for (int i = 2; i >= 0; --i) {
        ImageFile io;
        Image& bmp = *io.bitmap();
        ASSERT_TRUE(bmp.allocate(8, 6, PixelFormat::rgb24));
        bmp.fill(double(toColor(colours[i])));
        io.params().gifDelayTime = 10 * (i + 1);
        io.params().gifImageIndex = 0;
        if (i == 2) {
            fs::create_directories(fs::path(path).parent_path());
            io.saveImage(path);
            ASSERT_FALSE(io.aborting);
        } else {
            ProgressRecord progress = io.makeProgress();
            // insertGifFrame returns the new frame count: 2 after the first insert, 3 after the
            // second.
            ASSERT_EQ(insertGifFrame(path, bmp, io.params(), progress), 3 - i);
        }
    }
}

TEST_F(BatchEngine, ThreeFrameGifKeepsItsFramesToGifAndGivesItsFirstElsewhere)
{
    writeThreeFrameGif(src("anim.gif"));
    m_settings.format = kFormatGif;
    m_settings.resize = true;
    m_settings.resizeMode = ResizeMode::scale;
    m_settings.scalePercent = 50;
    m_settings.filter = 0;
    ASSERT_TRUE(run({src("anim.gif")}).results.at(0).ok);
    const Rgb expected[3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
    EXPECT_EQ(paramsOf(out("anim.gif")).imageCount, 3);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        ImageFile io;
        io.setImageIndex(i);
        io.loadImage(out("anim.gif"));
        ASSERT_FALSE(io.aborting);
        EXPECT_EQ(io.bitmap()->width(), 4);   // every frame went through the pipeline
        EXPECT_EQ(io.bitmap()->pixelRGB(1, 1), expected[i]);   // source order
        EXPECT_EQ(io.params().gifDelayTime, 10 * (i + 1));   // each frame keeps its own delay
    }

    m_settings.format = kFormatJpeg;
    m_settings.resize = false;
    // Writing a single-image format takes only the first frame, at full size because resize is
    // off.
    ASSERT_TRUE(run({src("anim.gif")}).results.at(0).ok);
    const CodecParams jpeg = paramsOf(out("anim.jpg"));
    EXPECT_EQ(jpeg.width, 8);
    ImageFile first;
    first.loadImage(out("anim.jpg"));
    const Rgb c = first.bitmap()->pixelRGB(3, 3);
    EXPECT_GT(c.r, 200);   // the first frame, red
    EXPECT_LT(c.g, 60);
}

TEST_F(BatchEngine, GreyJpegBatchThenColourBatchWritesColour)
{
    writePicture(src("a.png"), 8, 8);
    m_settings.format = kFormatJpeg;
    m_settings.colourMode = 2;   // 256 grey levels
    m_settings.collision = CollisionRule::replace;
    ASSERT_TRUE(run({src("a.png")}).results.at(0).ok);
    // Colour mode 2 writes one sample per pixel. The next run must give three again, so grey does
    // not carry over inside the shared converter.
    EXPECT_EQ(paramsOf(out("a.jpg")).samplesPerPixel, 1);

    m_settings.colourMode = kColourTrue;
    ASSERT_TRUE(run({src("a.png")}).results.at(0).ok);
    EXPECT_EQ(paramsOf(out("a.jpg")).samplesPerPixel, 3);
}

TEST_F(BatchEngine, EncoderOptionsApplyWhileTheirListShowsAndCarryOverInAsOriginal)
{
    writePicture(src("a.png"), 4, 4);
    m_settings.collision = CollisionRule::replace;
    m_settings.format = kFormatJpeg;
    m_settings.encoder.jpeg = 13;   // "75"
    run({src("a.png")});
    // outputParams() of the shared converter shows the parameters of the last file written.
    EXPECT_EQ(m_converter.outputParams().jpegQuality, 75);

    // As-original shows no list: the quality stays; an explicit one applies.
    writePicture(src("b.jpg"), 4, 4);
    m_settings.format = kFormatAsOriginal;
    m_settings.encoder.jpeg = 0;
    run({src("b.jpg")});
    // Encoder index 0 under as-original leaves the quality from the previous run in place.
    EXPECT_EQ(m_converter.outputParams().jpegQuality, 75);
    BatchJob job;
    job.entries = {sourceEntryOf(src("b.jpg"))};
    job.settings = m_settings;
    // A quality set on the job itself applies even in as-original mode.
    job.encoder.jpegQuality = 33;
    convertBatch(job, m_converter, m_recorder);
    EXPECT_EQ(m_converter.outputParams().jpegQuality, 33);

    // PNG: the level is the list position; TIFF position 6 is PackBits, code 8.
    m_settings.format = kFormatPng;
    // For PNG the list position is the compression level itself.
    m_settings.encoder.png = 9;
    run({src("a.png")});
    EXPECT_EQ(m_converter.outputParams().pngCompression, 9);
}

TEST_F(BatchEngine, OutputsKeepTheSourceResolutionUnlessOneIsSet)
{
    // The source is written at 150 dots per inch, so the first run must carry that value over.
    writePicture(src("a.bmp"), 4, 4, test::seeded(0), 150);
    m_settings.collision = CollisionRule::replace;
    run({src("a.bmp")});
    EXPECT_EQ(paramsOf(out("a.bmp")).dpiX, 150);
    m_settings.setDpi = true;
    m_settings.dpi = 72;
    run({src("a.bmp")});
    EXPECT_EQ(paramsOf(out("a.bmp")).dpiX, 72);
    EXPECT_EQ(paramsOf(out("a.bmp")).dpiY, 72);
}

TEST_F(BatchEngine, AlphaIsFlattenedOntoWhiteOnlyForFormatsWithoutIt)
{
    const std::string source = src("alpha.png");
    {
        ImageFile io;
        Image& b = *io.bitmap();
        ASSERT_TRUE(b.allocate(2, 1, PixelFormat::rgb24));
        b.fill(double(rgbColor(255, 0, 0)));
        b.alphaChannel();
        b.setAlphaAt(0, 0, 128);
        fs::create_directories(m_dir / "src");
        io.saveImage(source);
        ASSERT_FALSE(io.aborting);
    }
    m_settings.format = kFormatBmp;
    run({source});
    auto bmp = load(out("alpha.bmp"));
    EXPECT_FALSE(bmp->bmp().hasAlpha());
    // white + floor((0 - 255) * 128 / 256) = 127 for green and blue
    EXPECT_EQ(bmp->bmp().pixelRGB(0, 0), (Rgb{127, 127, 255}));
    // The fully opaque pixel keeps its red.
    EXPECT_EQ(bmp->bmp().pixelRGB(1, 0), (Rgb{0, 0, 255}));

    m_settings.format = kFormatPng;
    run({source});
    auto png = load(out("alpha.png"));
    ASSERT_TRUE(png->bmp().hasAlpha());
    EXPECT_EQ(png->bmp().alphaAt(0, 0), 128);
    // PNG keeps both the alpha value and the unmixed colour.
    EXPECT_EQ(png->bmp().pixelRGB(0, 0), (Rgb{0, 0, 255}));
}

TEST_F(BatchEngine, ToneStepsFollowTheirDirection)
{
    const std::string source = src("grey.bmp");
    writePicture(source, 2, 2, [](int, int) { return Rgb{100, 100, 100}; });
    enableCapture();
    struct Case {
        ToneChange change;
        int expected;
    };
    // Brightness moves each channel of the grey 100 by the amount in the chosen direction: 120,
    // 80, or unchanged. The frame step runs once, with merge true.
    for (const Case& c : {Case{ToneChange::increase, 120}, Case{ToneChange::decrease, 80}, Case{ToneChange::noChange, 100}}) {
        CaptureHook hook;
        m_settings.brightness = c.change;
        m_settings.brightnessAmount = 20;
        run({source}, &hook);
        EXPECT_EQ(hook.captured.pixelRGB(0, 0).r, c.expected);
        EXPECT_EQ(hook.merges, (std::vector<bool>{true}));
    }
}

// ---- parallel ----

TEST_F(BatchEngine, ParallelWorkersGiveTheSequentialNamesAndBytes)
{
    std::vector<std::string> sources;
    for (int i = 0; i < 6; ++i) {
        // Sources alternate between folders p and q, so pic0 to pic2 each appear twice. A third
        // pic0 is added, forcing numbered names.
        sources.push_back(src((i % 2 ? "p/" : "q/") + std::string("pic") + std::to_string(i / 2) + ".png"));
        writePicture(sources.back(), 20 + i, 10 + i);
    }
    sources.push_back(src("pic0.png"));   // a third "pic0"
    writePicture(sources.back(), 9, 9);
    m_settings.format = kFormatJpeg;
    m_settings.resize = true;
    m_settings.scalePercent = 150;
    m_settings.filter = 5;

    // Each run gets a new Converter and Recorder so nothing carries over between the one-job and
    // two-job runs.
    auto runInto = [&](const std::string& folder, int jobs) {
        m_settings.destination = folder;
        fs::create_directories(folder);
        Converter fresh;
        BatchJob job;
        for (const std::string& s : sources)
            job.entries.push_back(sourceEntryOf(s));
        job.settings = m_settings;
        job.jobs = jobs;
        Recorder r;
        return convertBatch(job, fresh, r);
    };
    const BatchSummary one = runInto(m_dir / "one/", 1);
    const BatchSummary two = runInto(m_dir / "two/", 2);
    ASSERT_EQ(one.results.size(), two.results.size());
    for (size_t i = 0; i < one.results.size(); ++i) {
        SCOPED_TRACE(sources[i]);
        ASSERT_TRUE(one.results[i].ok && two.results[i].ok);
        const std::string name = fs::path(one.results[i].output).filename().string();
        EXPECT_EQ(fs::path(two.results[i].output).filename().string(), name);
        // The outputs must match byte for byte, not just in name.
        EXPECT_EQ(test::readFile(one.results[i].output), test::readFile(two.results[i].output));
    }
    // The seventh source is the third pic0, so it gets _2.
    EXPECT_EQ(fs::path(one.results[6].output).filename(), "pic0_2.jpg");
}

// ---- start command ----

TEST(startCheck, RefusesOrAsksInTheOrderOfTheChecks)
{
    TempFolder dir;
    const std::vector<SourceEntry> none;
    std::vector<SourceEntry> unchecked{sourceEntryOf("/x/a.png")};
    unchecked[0].checked = false;
    const std::vector<SourceEntry> one{sourceEntryOf("/x/a.png")};
    ConvertSettings exists;
    exists.destination = dir.path();
    ConvertSettings missing;
    missing.destination = dir / "nowhere";
    ConvertSettings replace = exists;
    replace.collision = CollisionRule::replace;
    ConvertSettings nextToSource = missing;
    nextToSource.useSourceFolder = true;

    struct Case {
        const char* name;
        const std::vector<SourceEntry>* entries;
        const ConvertSettings* settings;
        StartDecision decision;
    };
    // The checks run in this order: an empty list, no checked entries, a missing destination, then
    // a question. A missing folder does not matter when outputs go next to the sources, and
    // replace mode asks a different question.
    const Case cases[] = {
        {"empty list", &none, &missing, StartDecision::noEntries},
        {"nothing checked", &unchecked, &missing, StartDecision::nothingChecked},
        {"missing folder", &one, &missing, StartDecision::destinationMissing},
        {"next to the sources", &one, &nextToSource, StartDecision::confirm},
        {"auto-rename", &one, &exists, StartDecision::confirm},
        {"replace", &one, &replace, StartDecision::confirmReplacing},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const StartDecision d = startCheck(*c.entries, *c.settings);
        EXPECT_EQ(d, c.decision);
        // startAllowed is true only for the two confirm decisions.
        EXPECT_EQ(startAllowed(d), d == StartDecision::confirm || d == StartDecision::confirmReplacing);
    }
}

TEST_F(BatchEngine, StartCommandRunsOnYesAndRemembersTheDestination)
{
    writePicture(src("a.png"), 3, 3);
    BatchJob job;
    job.entries = {sourceEntryOf(src("a.png"))};
    job.settings = m_settings;

    m_recorder.answer = false;
    // When the answer is no, nothing is written and the history stays empty; the question text
    // must equal startText's.
    EXPECT_EQ(startBatch(job, m_converter, m_recorder), StartOutcome::declined);
    ASSERT_EQ(m_recorder.questions.size(), 1u);
    EXPECT_EQ(m_recorder.questions[0].text, startText(StartDecision::confirm, "", kLanguageEnglish).text);
    EXPECT_FALSE(fs::exists(out("a.bmp")));
    EXPECT_TRUE(job.settings.destinationHistory.empty());

    m_recorder.answer = true;
    EXPECT_EQ(startBatch(job, m_converter, m_recorder), StartOutcome::summarised);
    EXPECT_TRUE(fs::exists(out("a.bmp")));
    // startBatch updates job.settings in place, adding the destination to its history after a run.
    EXPECT_EQ(job.settings.destinationHistory, (std::vector<std::string>{m_settings.destination}));

    job.entries.clear();
    // An empty list is refused before any question, and the refusal text is the last message
    // shown.
    EXPECT_EQ(startBatch(job, m_converter, m_recorder), StartOutcome::refused);
    EXPECT_EQ(m_recorder.messages.back().text, startText(StartDecision::noEntries, "", kLanguageEnglish).text);
}

}  // namespace
}  // namespace brimvale
