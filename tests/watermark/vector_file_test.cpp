// The "Layers and objects" template file: exact layout, round trips, older
// object versions, kinds that are read and left out, and hostile files.
#include "watermark/vector_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "convert/temp_folder.h"
#include "formats/codec_params.h"
#include "formats/registry.h"
#include "image/test_support.h"
#include "platform/byte_stream.h"

namespace brimvale {
namespace {

using Bytes = std::vector<uint8_t>;

// ---- an independent little-endian builder for hand-made files ----------------------------

struct Builder {
    // Builder writes every value little-endian byte by byte, without sharing code with the format
    // under test.
    Bytes b;
    Builder& u8(uint8_t v) { b.push_back(v); return *this; }
    // The value is shifted as unsigned, so negative numbers come out as their two's-complement
    // bytes, low byte first.
    Builder& i32(int32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(uint32_t(v) >> (8 * i)));
        return *this;
    }
    // The double's bit pattern is copied whole and written low byte first.
    Builder& f64(double v)
    {
        uint64_t bits;
        std::memcpy(&bits, &v, 8);
        for (int i = 0; i < 8; ++i)
            b.push_back(uint8_t(bits >> (8 * i)));
        return *this;
    }
    Builder& text(std::string_view s)
    {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Strings are a 4-byte length followed by the bytes, with no terminator.
    Builder& str(std::string_view s) { return i32(int32_t(s.size())).text(s); }
    Builder& zeros(size_t n)
    {
        b.insert(b.end(), n, 0);
        return *this;
    }
    Builder& bytes(const Bytes& more)
    {
        b.insert(b.end(), more.begin(), more.end());
        return *this;
    }
};

Bytes zlibOf(const Bytes& data)
{
    // compressBound gives the worst-case output size, and the buffer is then trimmed to what
    // compress2 actually produced.
    uLongf n = compressBound(uLong(data.size()));
    Bytes out(n);
    EXPECT_EQ(compress2(out.data(), &n, data.data(), uLong(data.size()), Z_DEFAULT_COMPRESSION), Z_OK);
    out.resize(n);
    return out;
}

Bytes inflated(const uint8_t* data, size_t size)
{
    // Output is capped at 1 MiB. zlib reports a larger stream as an error, which fails the
    // expectation.
    Bytes out(1 << 20);
    uLongf n = uLongf(out.size());
    EXPECT_EQ(uncompress(out.data(), &n, data, uLong(size)), Z_OK);
    out.resize(n);
    return out;
}

// A 60-byte font record: height, width, escapement, orientation, weight,
// italic, underline, strike-out, charset, four zero bytes, face.
void font(Builder& w, int32_t height, int32_t escapement, int32_t weight, uint8_t underline, std::string_view face)
{
    w.i32(height).i32(0).i32(escapement).i32(0).i32(weight);
    w.u8(0).u8(underline).u8(0).u8(1).zeros(4);
    // The face is zero-padded to 32 bytes, making the record 20 + 8 + 32 = 60 bytes.
    w.text(face).zeros(32 - face.size());
}

// The common part of a version 'R' record up to and including the user data.
void commonR(Builder& w, int32_t handle, uint8_t kind, int32_t left, int32_t top, uint32_t pen)
{
    // Right and bottom are inclusive, so the box is 100 × 50.
    w.i32(handle).i32(left).i32(top).i32(left + 99).i32(top + 49).u8(kind);
    w.u8(0).u8(0);                                     // display flag, blend operation
    w.u8(0).f64(3.0).i32(0).i32(0).i32(100).zeros(3);  // shadow
    w.str("");                                         // name
    w.i32(0).i32(int32_t(pen)).u8(5).i32(1);           // flag word, pen colour, style none, width
    w.i32(0xFFFFFF).u8(1).u8(15).i32(255).u8(0).u8(0); // brush, brush none, flags, alpha, special, quality
    w.i32(0);                                          // user data
}

// A whole kind 6 record, version 'R'.
void textR(Builder& w, int32_t handle, int32_t left, int32_t top, std::string_view words, uint32_t pen)
{
    commonR(w, handle, kObjectText, left, top, pen);
    // Alignment 2, no auto-size, the text, then a byte saying a font record follows.
    w.u8(2).u8(0).str(words).u8(1);
    font(w, -16, 0, 400, 0, "DejaVu Sans");
    w.i32(0);   // curve points
    w.u8(1);    // editable
}

// An objects block of `version` whose records (after the count) are `records`.
Bytes objectsBlock(uint8_t version, int32_t count, const Bytes& records, int32_t pictures = 0)
{
    Builder w;
    // Offset 4 holds the block's total length. It is written as 0 here and patched once the
    // compressed part is appended.
    w.text("PCV").u8(version).i32(0);
    // Version '1' stores the measure scale as an integer; later versions store a double.
    if (version == '1')
        w.i32(1);
    else
        w.f64(1.0);
    // The picture table is a count followed by one 4-byte entry per picture. The entry sits at
    // offset 20 when the count at 16 is 1.
    w.i32(pictures);
    for (int i = 0; i < pictures; ++i)
        w.i32(0);
    // The object count and the records are deflated together. The header before them stays
    // uncompressed.
    Builder plain;
    plain.i32(count).bytes(records);
    w.bytes(zlibOf(plain.b));
    // The stored length covers the whole block: header, picture table and compressed data.
    const uint32_t length = uint32_t(w.b.size());
    std::memcpy(&w.b[4], &length, 4);
    return w.b;
}

// A view with one 3 x 2 canvas layer and the objects given.
void makeCanvas(TextLayer& view, Color box = kWhite)
{
    Layer& l = view.layer(0);
    ASSERT_TRUE(l.bitmap.allocate(3, 2, PixelFormat::rgb24));
    l.bitmap.fill(box);
    // The display size matches the bitmap, and transparency 0 makes the box invisible.
    l.displayWidth = 3;
    l.displayHeight = 2;
    l.transparency = 0;
}

Bytes save(TextLayer& view, int compression = kLayersDeflate)
{
    Bytes file;
    // Failure is recorded as a test failure, and the caller still receives whatever was written.
    EXPECT_TRUE(writeLayersAndObjects(view, file, compression));
    return file;
}

int32_t le32(const Bytes& b, size_t at)
{
    // The four bytes are read in host order, which matches the file's little-endian layout on
    // little-endian machines.
    int32_t v;
    std::memcpy(&v, &b[at], 4);
    return v;
}

// A saved canvas with its objects block replaced by `block`.
Bytes withObjects(const Bytes& block)
{
    TextLayer view;
    makeCanvas(view);
    // Offset 0 holds where the objects block starts. Cutting there and appending `block` keeps the
    // layers part intact, because the new block carries its own length.
    Bytes file = save(view);
    file.resize(size_t(le32(file, 0)));
    file.insert(file.end(), block.begin(), block.end());
    return file;
}

VectorObject sampleText(std::string words, int left, int top)
{
    VectorObject o;
    o.left = left;
    o.top = top;
    o.right = left + 99;
    o.bottom = top + 49;
    o.text = std::move(words);
    o.penStyle = kPenNone;
    o.penColour = rgbColor(200, 30, 10);
    // Bold and underlined, not italic. 14 points gives height -19.
    o.font = makeLogicalFont("DejaVu Sans", 14, true, false, true);
    return o;
}

// ---- exact layout ------------------------------------------------------------------------

TEST(TemplateFile, LayoutOfASmallTemplateByteForByte)
{
    TextLayer view;
    Layer& l = view.layer(0);
    ASSERT_TRUE(l.bitmap.allocate(2, 1, PixelFormat::rgb24));
    l.bitmap.fill(rgbColor(1, 2, 3));
    l.posX = -5;
    l.displayWidth = 260;
    l.displayHeight = 100;
    l.transparency = 7;
    l.name = "box";
    VectorObject o;
    // A 100 × 50 box with inclusive edges.
    o.left = 10, o.top = 20, o.right = 109, o.bottom = 69;
    o.text = "Hi";
    o.penColour = 0x0000FF;
    o.penStyle = kPenNone;
    o.font = makeLogicalFont("Arial", 12, true, false, true);   // height -16, weight 700
    o.font.escapement = 450;
    o.softShadow.enabled = true;
    view.addObject(o);

    const Bytes file = save(view, kLayersRaw);
    MemoryOutStream raw;
    ASSERT_TRUE(l.bitmap.writeRaw(raw));

    Builder want;
    // The header is the objects offset (patched below), the 13-byte marker, version 6, the
    // compression field at offset 21 and a layer count of 1 at offset 25. The first layer record
    // starts at 4 + 13 + 4 + 4 + 4 = 29.
    want.i32(0).text("PICTURELAYERS").i32(6).i32(-2).i32(1);
    want.u8(1).u8(1).i32(7).i32(-5).i32(0);            // flags, transparency, position
    want.u8(0).u8(0).u8(0).f64(2.0).u8(0).u8(1);       // display settings
    want.u8(0).i32(260).i32(100);                      // blend operation, display size
    want.u8(0).u8(0).str("box").i32(0).u8(0);          // flags, name, user data, is-mask
    want.u8(1).u8(0);                                  // interaction flag, version 6 flag
    // The picture position points just past its own 8-byte field, at the picture's byte count. The
    // raw container bytes follow the count.
    const size_t picture = want.b.size() + 8;
    want.i32(int32_t(picture)).i32(0);                 // picture position, low half first
    want.i32(int32_t(raw.bytes().size())).bytes(raw.bytes());
    const size_t objectsAt = want.b.size();
    // The objects block starts right after the last layer's picture.
    std::memcpy(&want.b[0], &objectsAt, 4);
    // Version 'R', the length patched later, a measure scale of 1.0 and an empty picture table.
    want.text("PCV").u8('R').i32(0).f64(1.0).i32(0);
    ASSERT_GE(file.size(), want.b.size());
    Bytes head(file.begin(), file.begin() + ptrdiff_t(want.b.size()));
    // The expected bytes borrow the file's objects length so the head comparison skips it. That
    // length is then checked on its own: from the block's start to the end of the file.
    std::memcpy(&want.b[objectsAt + 4], &file[objectsAt + 4], 4);   // length, checked below
    EXPECT_EQ(head, want.b);
    EXPECT_EQ(le32(file, objectsAt + 4), int32_t(file.size() - objectsAt));

    Builder record;
    record.i32(1);   // object count
    // Handle 0, the box, kind 6 and the two flag bytes. The shadow that follows begins with its
    // enabled byte set to 1.
    record.i32(0).i32(10).i32(20).i32(109).i32(69).u8(6).u8(0).u8(0);
    record.u8(1).f64(3.0).i32(0).i32(0).i32(100).u8(0).u8(0).u8(0);
    record.str("").i32(0).i32(0xFF).u8(5).i32(1).i32(0xFFFFFF).u8(1).u8(15).i32(255).u8(0).u8(0).i32(0);
    record.u8(0).u8(0).str("Hi").u8(1);
    // The escapement of 450 is stored as given, and 12 points becomes height -16. "Arial" takes 5
    // of the 32 face bytes.
    record.i32(-16).i32(0).i32(450).i32(0).i32(700).u8(0).u8(1).u8(0).u8(1).zeros(4).text("Arial").zeros(27);
    record.i32(0).u8(1);
    // Everything after the uncompressed objects header is one zlib stream holding the count and
    // the record.
    EXPECT_EQ(inflated(file.data() + want.b.size(), file.size() - want.b.size()), record.b);
}

// ---- round trips ---------------------------------------------------------------------------

TEST(TemplateFile, SaveLoadSaveGivesTheSameBytesAndObjects)
{
    TextLayer view;
    makeCanvas(view, rgbColor(250, 240, 10));
    VectorObject a = sampleText("Brimvale", 12, 8);
    a.font.escapement = -300;
    a.softShadow.enabled = true;
    a.textAlignment = kAlignCentre;
    a.name = "first";
    a.userData = {1, 2, 3};
    VectorObject b = sampleText("水印 second", 40, 30);
    b.font.setFace("文泉驿微米黑");
    b.curvePoints = {{1.5, 2.5}, {3, -4}};
    b.curveFlag = 9;
    view.addObject(a);
    view.addObject(b);
    view.measureScale = 2.5;
    view.layerSettings = {LayerViewSettings{}};
    view.layerSettings[0].userData = {9, 8};
    view.layerSettings[0].setting2 = 4.0;
    // Filling the alpha channel gives the canvas per-pixel alpha. The value 77 must survive the
    // round trip at every pixel.
    view.layer(0).bitmap.alphaChannel().fill(77);

    // Each compression mode must give a byte-identical file on re-save and equal objects.
    for (int compression : {kLayersDeflate, kLayersRaw}) {
        SCOPED_TRACE(compression);
        const Bytes first = save(view, compression);
        TextLayer loaded;
        ASSERT_TRUE(readLayersAndObjects(loaded, first));
        EXPECT_EQ(save(loaded, compression), first);
        ASSERT_EQ(loaded.objectCount(), 2);
        EXPECT_EQ(loaded.object(0), a);
        EXPECT_EQ(loaded.object(1), b);
        // An escapement of -300 reads back as -30 degrees.
        EXPECT_EQ(loaded.objFontAngle(0), -30.0);
        EXPECT_EQ(loaded.measureScale, 2.5);
        EXPECT_EQ(loaded.layerSettings[0], view.layerSettings[0]);
        const Layer& l = loaded.layer(0);
        EXPECT_EQ(l.displayWidth, 3);
        EXPECT_EQ(l.transparency, 0);
        ASSERT_TRUE(l.bitmap.hasAlpha());
        EXPECT_EQ(l.bitmap.alphaAt(2, 1), 77);
        EXPECT_EQ(l.bitmap.pixelRGB(2, 1), toRGB(rgbColor(250, 240, 10)));
    }
}

TEST(TemplateFile, SeveralLayersKeepOrderAndFields)
{
    TextLayer view;
    makeCanvas(view);
    const int second = view.addLayer();
    Layer& l = view.layer(second);
    test::make24(l.bitmap, 4, 3, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 9}; });
    l.posX = 11, l.posY = -3, l.operation = 2, l.mask = true, l.name = "upper";
    TextLayer loaded;
    ASSERT_TRUE(readLayersAndObjects(loaded, save(view)));
    ASSERT_EQ(loaded.layerCount(), 2);
    const Layer& m = loaded.layer(1);
    EXPECT_EQ(m.posX, 11);
    EXPECT_EQ(m.posY, -3);
    EXPECT_EQ(m.operation, 2);
    EXPECT_TRUE(m.mask);
    EXPECT_EQ(m.name, "upper");
    EXPECT_EQ(m.bitmap.pixelRGB(3, 2), (Rgb{3, 2, 9}));
    EXPECT_EQ(loaded.layer(0).bitmap.width(), 3);
}

TEST(TemplateFile, LayerPicturesThroughAFileTypeWriter)
{
    struct Case { int compression; int written; };
    // The compression field can name a file type. TIFF pictures are written as PNG, and offset 21
    // records the type actually used.
    const Case cases[] = {{FileType::png, FileType::png}, {FileType::tiff, FileType::png}, {FileType::bmp, FileType::bmp}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.compression);
        // Codecs missing from this build skip their case instead of failing it.
        if (!builtinWriter(c.written) || !builtinReader(c.written))
            continue;
        TextLayer view;
        test::make24(view.layer(0).bitmap, 5, 4,
                     [](int x, int y) { return Rgb{uint8_t(40 * x), uint8_t(50 * y), 7}; });
        view.addLayer();
        test::make24(view.layer(1).bitmap, 2, 2, [](int x, int y) { return Rgb{1, uint8_t(x), uint8_t(y)}; });
        const Bytes file = save(view, c.compression);
        EXPECT_EQ(le32(file, 21), c.written);
        TextLayer loaded;
        ASSERT_TRUE(readLayersAndObjects(loaded, file));
        ASSERT_EQ(loaded.layerCount(), 2);
        // Pixel (4, 3) was made as 40 * 4 = 160 and 50 * 3 = 150.
        EXPECT_EQ(loaded.layer(0).bitmap.pixelRGB(4, 3), (Rgb{160, 150, 7}));
        EXPECT_EQ(loaded.layer(1).bitmap.pixelRGB(1, 1), (Rgb{1, 1, 1}));
    }
}

// A canvas whose picture is deflated by hand from `raw` (a raw container stream).
Bytes withDeflatedPicture(const Bytes& raw)
{
    TextLayer view;
    makeCanvas(view);
    // A raw save leaves the layer picture unpacked. Its byte count and bytes can then be swapped
    // for a deflated copy.
    const Bytes file = save(view, kLayersRaw);
    // With an empty layer name, the picture position sits 49 bytes into the record that starts at
    // 29.
    const size_t at = size_t(le32(file, 29 + 49));   // the layer's picture position
    const size_t objectsAt = size_t(le32(file, 0));
    const Bytes packed = zlibOf(raw);
    Builder b;
    // Everything before the picture count is kept. The count and bytes are replaced by the packed
    // size and the zlib data.
    b.bytes(Bytes(file.begin(), file.begin() + ptrdiff_t(at))).i32(int32_t(packed.size())).bytes(packed);
    const int32_t newObjectsAt = int32_t(b.b.size());
    b.bytes(Bytes(file.begin() + ptrdiff_t(objectsAt), file.end()));
    // The objects block has moved, so its offset at 0 is rewritten and the compression field at 21
    // is switched to deflate.
    std::memcpy(&b.b[0], &newObjectsAt, 4);
    const int32_t deflate = kLayersDeflate;
    std::memcpy(&b.b[21], &deflate, 4);
    return b.b;
}

TEST(TemplateFile, DeflatedPictureIsInflatedNoFurtherThanItsHeaderAllows)
{
    Image picture;
    test::make24(picture, 3, 2, [](int x, int y) { return Rgb{uint8_t(x), uint8_t(y), 5}; });
    MemoryOutStream raw;
    ASSERT_TRUE(picture.writeRaw(raw));
    Bytes padded = raw.bytes();
    // Four MiB of zeros follow the picture inside the deflated stream. The read must stop where
    // the picture's own header says it ends.
    padded.resize(padded.size() + (size_t(4) << 20));   // what follows the picture is never its part
    TextLayer view;
    ASSERT_TRUE(readLayersAndObjects(view, withDeflatedPicture(padded)));
    EXPECT_EQ(view.layer(0).bitmap.pixelRGB(2, 1), (Rgb{2, 1, 5}));

    Bytes huge = raw.bytes();
    const int32_t side = 100000;   // 10^10 pixels, past the pixel limit
    // Offsets 20 and 24 of the raw container hold the picture's width and height.
    std::memcpy(&huge[20], &side, 4);
    std::memcpy(&huge[24], &side, 4);
    EXPECT_FALSE(readLayersAndObjects(view, withDeflatedPicture(huge)));
}

TEST(TemplateFile, FileFunctionsReplaceTheTemplate)
{
    test::TempFolder dir;
    TextLayer view;
    makeCanvas(view);
    view.addObject(sampleText("one", 0, 0));
    ASSERT_TRUE(view.saveLayersAndObjects(dir / "Wobj.w"));
    TextLayer loaded;
    loaded.addObject(sampleText("stale", 5, 5));
    loaded.addLayer();
    // A successful load replaces both the stale object and the extra layer.
    ASSERT_TRUE(loaded.loadLayersAndObjects(dir / "Wobj.w"));
    EXPECT_EQ(loaded.layerCount(), 1);
    ASSERT_EQ(loaded.objectCount(), 1);
    EXPECT_EQ(loaded.objText(0), "one");
    // A missing file fails and leaves the loaded content untouched.
    EXPECT_FALSE(loaded.loadLayersAndObjects(dir / "missing.w"));
    EXPECT_EQ(loaded.objectCount(), 1);
}

// ---- object versions and kinds ---------------------------------------------------------------

TEST(TemplateFile, ObjectVersionsOneToRAreAcceptedOthersRejected)
{
    struct Case { uint8_t version; bool ok; };
    // Versions are compared as byte values. '<' and 'Q' lie between '1' and 'R'; '0', 'S' and
    // lowercase 'r' lie outside.
    const Case cases[] = {{'1', true}, {'<', true}, {'Q', true}, {'R', true}, {'S', false}, {'0', false}, {'r', false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        TextLayer view;
        view.addObject(sampleText("kept", 1, 1));
        // A block with zero objects clears the view only when the version is accepted.
        EXPECT_EQ(readLayersAndObjects(view, withObjects(objectsBlock(c.version, 0, {}))), c.ok);
        EXPECT_EQ(view.objectCount(), c.ok ? 0 : 1);   // a rejected file leaves the view as it was
    }
}

TEST(TemplateFile, OlderRecordTakesDefaultsForAbsentFields)
{
    // Version '<': handle present; no display flag, blend, shadow, alpha,
    // special-drawing flag, quality, user data, curve count or editable byte.
    Builder r;
    r.i32(0).i32(5).i32(6).i32(105).i32(56).u8(kObjectText);
    r.str("old").i32(0).i32(0x00FF00).u8(5).i32(1).i32(0xFFFFFF).u8(1).u8(15);
    r.u8(1).u8(0).str("legacy").u8(1);   // alignment, auto-size, text, font
    font(r, -20, 900, 700, 1, "DejaVu Sans");
    TextLayer view;
    ASSERT_TRUE(readLayersAndObjects(view, withObjects(objectsBlock('<', 1, r.b))));
    ASSERT_EQ(view.objectCount(), 1);
    const VectorObject& o = view.object(0);
    EXPECT_EQ(o.text, "legacy");
    EXPECT_EQ(o.name, "old");
    // The alignment byte 1 from the record reads as right alignment.
    EXPECT_EQ(o.textAlignment, kAlignRight);
    EXPECT_EQ(o.penColour, 0x00FF00u);
    EXPECT_EQ(o.font.escapement, 900);
    EXPECT_TRUE(o.font.underline);
    EXPECT_FALSE(o.softShadow.enabled);
    // The absent shadow takes defaults: radius 3, offset 2 by 2, intensity 100.
    EXPECT_EQ(o.softShadow.radius, 3.0);
    EXPECT_EQ(o.softShadow.offsetX, 2);
    EXPECT_EQ(o.softShadow.offsetY, 2);
    EXPECT_EQ(o.softShadow.intensity, 100);
    EXPECT_EQ(o.alpha, 255);
    EXPECT_EQ(o.editable, 1);
}

TEST(TemplateFile, GroupsAndUndrawnKindsAreReadAndLeftOut)
{
    Builder r;
    // A group of two: a text and a line.
    commonR(r, 0, kObjectGroup, 0, 0, 0);
    // The group's member count. The two members follow before the group's own editable byte.
    r.i32(2);
    textR(r, 1, 3, 4, "nested", 0xFF);
    commonR(r, 2, 1, 0, 0, 0);
    r.u8(1).u8(1).i32(8).i32(8);   // line ends
    r.u8(1);                       // line's editable byte
    r.u8(1);                       // group's editable byte
    // An arc, a picture reference, a ruler, a memo, kinds 7, 8, 9 and a class-less 12.
    commonR(r, 3, 4, 0, 0, 0);
    r.f64(0).f64(90).u8(1);
    commonR(r, 4, 5, 0, 0, 0);
    r.i32(0).u8(0).str("pic").u8(1);
    commonR(r, 5, 11, 0, 0, 0);
    // One 4-byte value, then three single bytes.
    r.i32(1).u8(1).u8(1).u8(1);    // 4 bytes, 1, 1, 1
    r.u8(1).u8(1).i32(4).i32(4);   // line ends
    r.u8(0).u8(0).str("ruler").u8(0).i32(0);
    r.u8(1);
    commonR(r, 6, kObjectMemo, 0, 0, 0);
    r.str("memo").u8(0);                       // text, no font
    // One byte, then 4 bytes per character for the four characters of "memo".
    r.u8(1).zeros(4 * 4);                      // character attributes, 4 bytes per character
    r.i32(1).zeros(280);                       // one formatting entry
    r.zeros(1 + 1 + 4 + 4 + 1 + 1 + 4);
    r.u8(1).i32(0).u8(0);                      // picture flag, index, flag
    r.f64(0).f64(0).f64(0).f64(0).u8(0);
    r.u8(1);
    commonR(r, 7, 7, 0, 0, 0);
    r.u8(1).u8(1).u8(1).u8(0);     // editable, two bytes, no font
    commonR(r, 8, 8, 0, 0, 0);
    // A byte, a count of 2 with 16 bytes after it, four integers and a closing byte.
    r.u8(1).i32(2).zeros(16).i32(0).i32(0).i32(0).i32(0).u8(0);
    commonR(r, 9, 9, 0, 0, 0);
    r.u8(1).zeros(24).u8(1);
    font(r, -10, 0, 400, 0, "x");
    commonR(r, 10, 12, 0, 0, 0);
    r.u8(0).u8(0).str("").u8(0).i32(0);
    r.u8(1).u8(0);                 // editable, no class
    textR(r, 11, 50, 60, "last", 0xFF0000);

    TextLayer view;
    // There are ten top-level records. Only the text inside the group and the final text are kept,
    // in file order, as handles 0 and 1.
    ASSERT_TRUE(readLayersAndObjects(view, withObjects(objectsBlock('R', 10, r.b))));
    ASSERT_EQ(view.objectCount(), 2);
    EXPECT_EQ(view.objText(0), "nested");
    EXPECT_EQ(view.objLeft(0), 3);
    EXPECT_EQ(view.objText(1), "last");
    EXPECT_EQ(view.objTop(1), 60);
    EXPECT_EQ(view.objFontFace(1), "DejaVu Sans");
}

TEST(TemplateFile, ClassSpecificBlocksAndPicturesAreRejected)
{
    Builder r;
    commonR(r, 0, 12, 0, 0, 0);
    r.u8(0).u8(0).str("").u8(0).i32(0);
    // A class flag of 1 followed by a class name marks a class-specific block. That must reject
    // the whole file.
    r.u8(1).u8(1).str("TSomeClass");
    TextLayer view;
    EXPECT_FALSE(readLayersAndObjects(view, withObjects(objectsBlock('R', 1, r.b))));
    Bytes withPicture = objectsBlock('R', 0, {}, 1);
    // A non-zero picture table entry must also be rejected.
    withPicture[20] = 1;   // the picture table entry's reference count
    EXPECT_FALSE(readLayersAndObjects(view, withObjects(withPicture)));
}

// ---- invalid and hostile files -----------------------------------------------------------------

class DamagedTemplate : public testing::Test {
protected:
    DamagedTemplate()
    {
        // The fixture file has one object, so there is an objects block with a real record to
        // damage.
        makeCanvas(m_view);
        m_view.addObject(sampleText("guard", 2, 3));
        m_file = save(m_view);
        m_objectsAt = size_t(le32(m_file, 0));
    }
    bool loads(const Bytes& file)
    {
        TextLayer view;
        view.addObject(sampleText("before", 0, 0));
        // A failed read must leave the view's earlier object in place. This check is part of every
        // damaged-file case.
        const bool ok = readLayersAndObjects(view, file);
        if (!ok) {
            EXPECT_EQ(view.objectCount(), 1);
            EXPECT_EQ(view.objText(0), "before");
        }
        return ok;
    }
    // Writes in host order, matching the builder on little-endian machines.
    void put32(Bytes& b, size_t at, int32_t v) { std::memcpy(&b[at], &v, 4); }

    TextLayer m_view;
    Bytes m_file;
    size_t m_objectsAt = 0;
};

TEST_F(DamagedTemplate, EveryCutShortFileFails)
{
    ASSERT_TRUE(loads(m_file));
    // Every prefix fails, from the empty file up to one byte short.
    for (size_t n = 0; n < m_file.size(); ++n)
        EXPECT_FALSE(loads(Bytes(m_file.begin(), m_file.begin() + ptrdiff_t(n)))) << n;
}

TEST_F(DamagedTemplate, BadMarkersAndCountsFail)
{
    struct Case { const char* name; size_t at; int32_t value; bool whole; };
    const Case cases[] = {
        {"layers magic", 4, 0x58585858, true},
        {"layers version 0", 17, 0, true},
        {"layer count 0", 25, 0, true},
        {"layer count huge", 25, 0x7FFFFFFF, true},
        {"negative count", 25, -1, true},
        {"unknown compression", 21, 77, true},
        {"objects offset past the end", 0, 0x7FFFFFF0, true},
        {"objects offset negative", 0, -4, true},
        {"objects magic", 0, 0, false},
        {"picture table huge", 16, 0x7FFFFFFF, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = m_file;
        // Cases marked whole patch the file from its start. The others are relative to the objects
        // block.
        if (c.whole)
            put32(b, c.at, c.value);
        else if (std::string(c.name) == "objects magic")
            b[m_objectsAt] = 'X';
        else
            put32(b, m_objectsAt + c.at, c.value);
        EXPECT_FALSE(loads(b));
    }
}

TEST_F(DamagedTemplate, LengthsPastTheEndFail)
{
    // Layer name length (first string of the record), picture byte count, and
    // the picture position itself.
    const size_t record = 29;
    struct Case { const char* name; size_t at; int32_t value; };
    const Case cases[] = {
        {"name length", record + 38, 0x7FFFFFFF},
        {"name length negative", record + 38, -2},
        {"picture position", record + 49, 0x7FFFFFF0},
        {"picture byte count", record + 57, 0x7FFFFFF0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = m_file;
        put32(b, c.at, c.value);
        EXPECT_FALSE(loads(b));
    }
}

TEST_F(DamagedTemplate, HostileRecordsFail)
{
    auto block = [](int32_t count, const Bytes& records) { return withObjects(objectsBlock('R', count, records)); };
    Builder textLengthPastEnd;
    commonR(textLengthPastEnd, 0, kObjectText, 0, 0, 0);
    // Claims a text of 2^30 bytes where none follow.
    textLengthPastEnd.u8(0).u8(0).i32(1 << 30);
    Builder curveHuge;
    commonR(curveHuge, 0, kObjectText, 0, 0, 0);
    // Claims 0x10000000 curve points with no point data after the count.
    curveHuge.u8(0).u8(0).str("a").u8(0).i32(0x10000000);
    Builder deepGroups;
    // A hundred groups, each declaring one member that is the next group, with no closing bytes.
    for (int i = 0; i < 100; ++i) {
        commonR(deepGroups, 0, kObjectGroup, 0, 0, 0);
        deepGroups.i32(1);
    }
    Builder memoFormats;
    commonR(memoFormats, 0, kObjectMemo, 0, 0, 0);
    // Claims 0x7FFFFFFF memo formatting entries.
    memoFormats.str("").u8(0).u8(0).i32(0x7FFFFFFF);
    EXPECT_FALSE(loads(block(0x7FFFFFFF, {})));
    EXPECT_FALSE(loads(block(-1, {})));
    EXPECT_FALSE(loads(block(1, textLengthPastEnd.b)));
    EXPECT_FALSE(loads(block(1, curveHuge.b)));
    EXPECT_FALSE(loads(block(1, deepGroups.b)));
    EXPECT_FALSE(loads(block(1, memoFormats.b)));
    // A picture that claims a huge size inside a small stream.
    Bytes b = save(m_view, kLayersRaw);
    // The picture position points at the byte count, so 4 bytes further is the raw container's
    // start.
    const size_t raw = size_t(le32(b, 29 + 49)) + 4;
    // 30000 × 30000 is 9 × 10^8 pixels, claimed in a stream only a few bytes long.
    put32(b, raw + 20, 30000);   // width
    put32(b, raw + 24, 30000);   // height
    EXPECT_FALSE(loads(b));
}

}  // namespace
}  // namespace brimvale
