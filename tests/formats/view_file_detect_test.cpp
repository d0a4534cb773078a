// Content tests of the objects file, the layers file and the file holding
// both, on hand-made headers: what is taken and the near misses that are not.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "formats/codec_params.h"
#include "formats/detect.h"
#include "platform/byte_stream.h"

namespace brimvale {
namespace {

using Bytes = std::vector<uint8_t>;

// Each builder call appends to b and returns the same Data, so calls chain and the finished bytes
// are read from .b at the end.
struct Data {
    Bytes b;
    Data& text(const char* s) { b.insert(b.end(), s, s + std::strlen(s)); return *this; }
    Data& u8(int v) { b.push_back(uint8_t(v)); return *this; }
    // Writes the least significant byte first: 40 becomes 28 00 00 00.
    Data& le32(uint32_t v)
    {
        for (int i = 0; i < 4; ++i)
            b.push_back(uint8_t(v >> (8 * i)));
        return *this;
    }
    Data& fill(size_t n, int v = 0) { b.insert(b.end(), n, uint8_t(v)); return *this; }
};

// The "PCV" signature, one version byte, the word 40, then 40 bytes of 7, so 48 bytes in all.
Bytes objects(int version) { return Data().text("PCV").u8(version).le32(40).fill(40, 7).b; }
// The 13-byte signature, the version byte, three zero bytes, an all-ones word, the word 1 and 40
// zero bytes, so 65 bytes in all.
Bytes layers(int versionLowByte) { return Data().text("PICTURELAYERS").u8(versionLowByte).fill(3).le32(uint32_t(-1)).le32(1).fill(40).b; }

/// Offset word, layers block, objects block at `offset` (padded up to it when
/// the offset is a small one).
Bytes both(uint32_t offset, const Bytes& layerBlock, const Bytes& objectBlock)
{
    Data d;
    d.le32(offset);
    d.b.insert(d.b.end(), layerBlock.begin(), layerBlock.end());
    // Padding is added only below 4096. For the cases with offsets 5000 and 0xFFFFFFF0, the
    // objects block therefore sits straight after the layers block, not at the offset.
    if (d.b.size() < offset && offset < 4096)
        d.fill(offset - d.b.size());
    d.b.insert(d.b.end(), objectBlock.begin(), objectBlock.end());
    return d.b;
}

// Returns detectStreamType's answer as an int, so the cases can compare it with the FileType
// constants.
int detect(const Bytes& b)
{
    MemoryInStream in(b.data(), b.size());
    return detectStreamType(in);
}

TEST(ViewFileDetection, SignaturesAndNearMisses)
{
    const Bytes block = layers(6);
    // The 4-byte offset word plus the 65-byte layers block gives 69. This is where the objects
    // block starts when no padding is added.
    const size_t at = 4 + block.size();
    // The near misses sit one step outside each accepted case. Version bytes just past 'R' or
    // before '1' fail, and so does a signature one letter short. Offset 20 lands inside the
    // 69-byte layers block, since no padding is added when the offset is below the block's end.
    struct Case {
        const char* what;
        Bytes data;
        int want;
    } cases[] = {
        {"objects, newest version", objects('R'), FileType::vectorObjects},
        {"objects, oldest version", objects('1'), FileType::vectorObjects},
        {"objects, version after the newest", objects('S'), FileType::unknown},
        {"objects, version before the oldest", objects('0'), FileType::unknown},
        {"objects, lower-case signature", Data().text("pcvR").fill(40).b, FileType::unknown},
        {"objects, signature alone", Data().text("PCV").b, FileType::unknown},
        {"layers, version 6", block, FileType::layers},
        {"layers, version 1", layers(1), FileType::layers},
        {"layers, version byte 0", layers(0), FileType::unknown},
        {"layers, version byte 0x80", layers(0x80), FileType::layers},
        {"layers, signature alone", Data().text("PICTURELAYERS").b, FileType::unknown},
        {"layers, signature cut by one", Data().text("PICTURELAYER").u8(6).fill(40).b, FileType::unknown},
        {"both", both(uint32_t(at), block, objects('R')), FileType::layersAndObjects},
        {"both, objects further on", both(uint32_t(at + 9), block, objects('1')), FileType::layersAndObjects},
        {"both, offset past the end", both(5000, block, objects('R')), FileType::unknown},
        {"both, offset at the end", both(uint32_t(at), block, {}), FileType::unknown},
        {"both, offset negative", both(0xFFFFFFF0u, block, objects('R')), FileType::unknown},
        {"both, offset into the layers block", both(20, block, objects('R')), FileType::unknown},
        {"both, no objects block at the offset", both(uint32_t(at), block, objects('S')), FileType::unknown},
        {"both, layers block version 0", both(uint32_t(at), layers(0), objects('R')), FileType::unknown},
    };
    for (const Case& c : cases)
        EXPECT_EQ(detect(c.data), c.want) << c.what;
}

TEST(ViewFileDetection, OffsetsCountFromTheEntryPositionWhichIsRestored)
{
    const Bytes block = layers(6);
    const Bytes file = both(uint32_t(4 + block.size()), block, objects('R'));
    // Five 0xEE bytes come before the file. A detector that read the offset from the stream's
    // start would land five bytes early and miss the objects block.
    Bytes prefixed(5, 0xEE);
    prefixed.insert(prefixed.end(), file.begin(), file.end());
    MemoryInStream in(prefixed.data(), prefixed.size());
    ASSERT_TRUE(in.seek(5));
    EXPECT_EQ(detectStreamType(in), FileType::layersAndObjects);
    // Detection must leave the stream where it found it, so a reader can start from the same
    // position.
    EXPECT_EQ(in.position(), 5);
}

}  // namespace
}  // namespace brimvale
