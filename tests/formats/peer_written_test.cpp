// PCX, TGA and portable anymaps written by ImageMagick and netpbm in their
// variants decode to the pixels a peer decodes from the same files. PCX is
// checked against netpbm and TGA against Pillow (which agrees with netpbm):
// this ImageMagick (6.9.11) inverts netpbm's 1-bit PCX and stores and reads
// TGA rows upside down against the origin bit.
#include <gtest/gtest.h>

#include "format_test_support.h"
#include "formats/image_file.h"

using namespace brimvale;
using namespace brimvale::formattest;

namespace {

/// Largest channel difference, or -1 when sizes or transparency differ.
int largestDifference(const Rgba& ours, const Rgba& peer)
{
    // Empty pixels also give −1, so a failed decode can never pass the tolerance check.
    if (ours.width != peer.width || ours.height != peer.height || ours.px.empty())
        return -1;
    int worst = 0;
    for (size_t i = 0; i < ours.px.size(); i += 4) {
        // Alpha must match exactly. The colour of fully transparent pixels is not compared.
        if (ours.px[i + 3] != peer.px[i + 3])
            return -1;
        if (ours.px[i + 3] == 0)
            continue;
        for (size_t c = 0; c < 3; ++c)
            worst = std::max(worst, std::abs(int(ours.px[i + c]) - int(peer.px[i + c])));
    }
    return worst;
}

enum class Oracle { magick, pillow, pcxtoppm };

// ImageMagick decodes the file directly. For PCX, pcxtoppm converts to PPM first, and ImageMagick
// then reads the PPM. Pillow converts to an RGBA PNG, which is read back with readPng.
Rgba peerDecode(const fs::path& file, Oracle oracle, const fs::path& scratch)
{
    if (oracle == Oracle::magick)
        return magickDecode(file);
    if (oracle == Oracle::pcxtoppm) {
        const fs::path ppm = scratch / "netpbm.ppm";
        if (!run("pcxtoppm " + quoted(file) + " > " + quoted(ppm) + " 2>/dev/null"))
            return Rgba{};
        return magickDecode(ppm);
    }
    const fs::path png = scratch / "pillow.png";
    // The old PNG is removed so that readPng never picks up a previous case's output.
    fs::remove(png);
    if (!run(std::string(kPython) + " -c 'import sys; from PIL import Image; "
                                    "Image.open(sys.argv[1]).convert(\"RGBA\").save(sys.argv[2])' " +
             quoted(file) + " " + quoted(png)))
        return Rgba{};
    return readPng(png);
}

TEST(PeerWrittenFiles, DecodeToThePeerPixels)
{
    REQUIRE_MAGICK();
    REQUIRE_PILLOW();
    BRIMVALE_REQUIRE_PEER(haveProgram("ppmtopcx") && haveProgram("ppmtotga") && haveProgram("pamtotga"), "netpbm not installed");
    ScratchDir dir;
    const std::string im = kConvert;
    // d ends in a slash, so file names can be appended straight to it.
    const std::string d = quoted(dir.path()) + "/";
    // A photo-like field, its 12-colour and 2-colour versions, and one with alpha.
    ASSERT_TRUE(run(im + " -size 37x21 -seed 5 plasma:fractal -depth 8 " + d + "rgb.ppm"));
    ASSERT_TRUE(run(im + " " + d + "rgb.ppm -colors 12 " + d + "few.ppm"));
    ASSERT_TRUE(run(im + " " + d + "rgb.ppm -threshold 50% -depth 1 " + d + "bw.pbm"));
    ASSERT_TRUE(run(im + " " + d + "rgb.ppm -colorspace Gray -depth 8 " + d + "grey.pgm"));
    // The gradient becomes the alpha channel through CopyOpacity, giving a full range of
    // transparency.
    ASSERT_TRUE(run(im + " " + d + "rgb.ppm \\( -size 37x21 gradient: \\) -alpha off -compose CopyOpacity -composite " +
                    d + "alpha.png"));
    ASSERT_TRUE(run(im + " " + d + "alpha.png " + d + "alpha.pam"));

    // Oracle defaults to ImageMagick, which the anymap cases rely on by leaving it out.
    const struct {
        const char* file;
        std::string command;
        int tolerance;
        Oracle oracle = Oracle::magick;
    } cases[] = {
        // PCX
        {"im8.pcx", im + " " + d + "few.ppm -type Palette " + d + "im8.pcx", 0, Oracle::pcxtoppm},
        {"im1.pcx", im + " " + d + "bw.pbm " + d + "im1.pcx", 0, Oracle::pcxtoppm},
        {"im24.pcx", im + " " + d + "rgb.ppm " + d + "im24.pcx", 0, Oracle::pcxtoppm},
        {"nb8.pcx", "ppmtopcx -8bit " + d + "few.ppm > " + d + "nb8.pcx", 0, Oracle::pcxtoppm},
        {"nb24.pcx", "ppmtopcx -24bit " + d + "rgb.ppm > " + d + "nb24.pcx", 0, Oracle::pcxtoppm},
        {"nbpacked.pcx", "ppmtopcx -packed " + d + "few.ppm > " + d + "nbpacked.pcx", 0, Oracle::pcxtoppm},
        {"nbplanes.pcx", "ppmtopcx -planes=4 " + d + "few.ppm > " + d + "nbplanes.pcx", 0, Oracle::pcxtoppm},
        {"nb1.pcx", "ppmtopcx " + d + "bw.pbm > " + d + "nb1.pcx", 0, Oracle::pcxtoppm},
        // TGA
        {"im.tga", im + " " + d + "rgb.ppm " + d + "im.tga", 0, Oracle::pillow},
        {"imrle.tga", im + " " + d + "rgb.ppm -compress RLE " + d + "imrle.tga", 0, Oracle::pillow},
        {"impal.tga", im + " " + d + "few.ppm -type Palette " + d + "impal.tga", 0, Oracle::pillow},
        {"imgrey.tga", im + " " + d + "grey.pgm -type Grayscale " + d + "imgrey.tga", 0, Oracle::pillow},
        {"imalpha.tga", im + " " + d + "alpha.png " + d + "imalpha.tga", 0, Oracle::pillow},
        {"nbrgb.tga", "ppmtotga -rgb -norle " + d + "rgb.ppm > " + d + "nbrgb.tga", 0, Oracle::pillow},
        {"nbrle.tga", "ppmtotga -rgb " + d + "rgb.ppm > " + d + "nbrle.tga", 0, Oracle::pillow},
        {"nbcmap.tga", "ppmtotga -cmap " + d + "few.ppm > " + d + "nbcmap.tga", 0, Oracle::pillow},
        {"nbmono.tga", "ppmtotga -mono " + d + "grey.pgm > " + d + "nbmono.tga", 0, Oracle::pillow},
        {"nbalpha.tga", "pamtotga " + d + "alpha.pam > " + d + "nbalpha.tga", 0, Oracle::pillow},
        // Portable anymaps, plain and raw, 8 and 16 bits
        {"plain.pbm", im + " " + d + "bw.pbm -compress none " + d + "plain.pbm", 0},
        {"plain.pgm", im + " " + d + "grey.pgm -compress none " + d + "plain.pgm", 0},
        {"plain.ppm", "pnmtoplainpnm " + d + "rgb.ppm > " + d + "plain.ppm", 0},
        {"raw16.pgm", im + " " + d + "grey.pgm -depth 16 " + d + "raw16.pgm", 0},
        {"raw16.ppm", im + " " + d + "rgb.ppm -depth 16 " + d + "raw16.ppm", 0},
        // Odd maximum values, rescaled to 8 bits
        {"max1023.ppm", "pamdepth 1023 " + d + "rgb.ppm > " + d + "max1023.ppm", 0},
        {"max15.pgm", "pamdepth 15 " + d + "grey.pgm > " + d + "max15.pgm", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // The generators' stderr is discarded, and only their exit status decides the result.
        ASSERT_TRUE(run(c.command + " 2>/dev/null"));
        const fs::path file = dir / c.file;
        ImageFile io;
        io.loadImage(file.string());
        // aborting signals that the loader gave up on the file.
        ASSERT_FALSE(io.aborting);
        const Rgba peer = peerDecode(file, c.oracle, dir.path());
        ASSERT_FALSE(peer.px.empty());
        const int worst = largestDifference(toRgba(*io.bitmap()), peer);
        // Checking worst ≥ 0 catches mismatched sizes, differing transparency or an empty decode
        // before the tolerance check.
        EXPECT_GE(worst, 0);
        EXPECT_LE(worst, c.tolerance);
    }
}

}  // namespace
