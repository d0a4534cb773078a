#include "image/quantizer.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace brimvale {

int Quantizer::method = -1;
int Quantizer::neuralQuality = -1;

namespace {

bool isColourFormat(PixelFormat f) { return f == PixelFormat::rgb24 || f == PixelFormat::rgba32 || f == PixelFormat::rgb48; }

// Rows of a colour picture as blue, green, red bytes; 24-bit rows are read in
// place, 32-bit and 48-bit ones through a scratch row.
class ColourRows {
public:
    explicit ColourRows(const Image& bmp) : m_bmp(bmp)
    {
        if (bmp.pixelFormat() != PixelFormat::rgb24)
            m_scratch.resize(size_t(std::max(bmp.width(), 0)) * 3);
    }
    /// Valid until the next call; nullptr when the row cannot be read.
    const uint8_t* row(int y)
    {
        const uint8_t* p = m_bmp.row(y);
        if (!p || m_bmp.pixelFormat() == PixelFormat::rgb24)
            return p;
        uint8_t* d = m_scratch.data();
        const int w = m_bmp.width();
        if (m_bmp.pixelFormat() == PixelFormat::rgba32) {
            for (int x = 0; x < w; ++x, p += 4, d += 3) {
                d[0] = p[0];
                d[1] = p[1];
                d[2] = p[2];
            }
        } else {   // PixelFormat::rgb48: red, green, blue words, little-endian; keep the high bytes
            for (int x = 0; x < w; ++x, p += 6, d += 3) {
                d[0] = p[5];
                d[1] = p[3];
                d[2] = p[1];
            }
        }
        return m_scratch.data();
    }

private:
    const Image& m_bmp;
    std::vector<uint8_t> m_scratch;
};

uint32_t packedAt(const uint8_t* p) { return packRGB(p[2], p[1], p[0]); }

// Open-addressing map from a packed colour to its position in a list.
class ColourTable {
public:
    void reset(size_t entries)
    {
        m_bits = 4;
        while ((size_t(1) << m_bits) < entries * 2 + 2)
            ++m_bits;
        m_keys.assign(size_t(1) << m_bits, 0);
        m_values.assign(m_keys.size(), 0);
    }
    int find(uint32_t packed) const
    {
        if (m_keys.empty())
            return -1;
        const uint32_t key = packed + 1;   // 0 marks a free slot
        for (size_t i = slot(key);; i = (i + 1) & mask()) {
            if (m_keys[i] == key)
                return m_values[i];
            if (m_keys[i] == 0)
                return -1;
        }
    }
    /// False when the colour is already present. The table must have room.
    bool insert(uint32_t packed, int value)
    {
        const uint32_t key = packed + 1;
        size_t i = slot(key);
        for (; m_keys[i] != 0; i = (i + 1) & mask())
            if (m_keys[i] == key)
                return false;
        m_keys[i] = key;
        m_values[i] = value;
        return true;
    }

private:
    size_t mask() const { return m_keys.size() - 1; }
    size_t slot(uint32_t key) const { return size_t((key * 0x9E3779B1u) >> (32 - m_bits)); }
    int m_bits = 0;
    std::vector<uint32_t> m_keys;
    std::vector<int> m_values;
};

bool pictureIsGrey(const Image& pic)
{
    if (pic.pixelFormat() == PixelFormat::palette8) {
        for (int i = 0; i < pic.paletteCount(); ++i) {
            Rgb c;
            pic.readPalette(i, c);
            if (c.r != c.g || c.g != c.b)
                return false;
        }
        return true;
    }
    if (!isColourFormat(pic.pixelFormat()) || pic.empty())
        return true;
    ColourRows rows(pic);
    for (int y = 0; y < pic.height(); ++y) {
        const uint8_t* p = rows.row(y);
        if (!p)
            continue;
        for (int x = 0; x < pic.width(); ++x, p += 3)
            if (p[0] != p[1] || p[1] != p[2])
                return false;
    }
    return true;
}

// ---- box method: variance-driven splitting of the 32x32x32 colour cube ------------

constexpr int kLevels = 32;                       // 5-bit levels per channel
constexpr int kCells = kLevels * kLevels * kLevels;
constexpr int kMaxBoxes = 256;
constexpr double kNoSplitScore = 17523.6;         // score of a channel that cannot be cut

int cellOf(int r, int g, int b) { return (r * kLevels + g) * kLevels + b; }

struct Box {
    int lo[3] = {0, 0, 0};                        // red, green, blue; inclusive
    int hi[3] = {kLevels, kLevels, kLevels};      // exclusive
    uint64_t count = 0;
    uint64_t hist[3][kLevels] = {};
    double mean[3] = {0, 0, 0};
    double variance = 0;
};

class BoxSplitter {
public:
    BoxSplitter(const std::vector<uint64_t>& cube, uint64_t total) : m_cube(cube), m_total(total) {}

    // Means in 5-bit levels; the variance is divided by the whole picture's
    // pixel count, so boxes compare by their share of the total error.
    void computeStats(Box& box) const
    {
        long double sum = 0;
        for (int c = 0; c < 3; ++c) {
            long double first = 0, second = 0;
            for (int j = 0; j < kLevels; ++j) {
                first += (long double)j * box.hist[c][j];
                second += (long double)j * j * box.hist[c][j];
            }
            box.mean[c] = box.count ? double(first / box.count) : 0.0;
            const long double m = box.mean[c];
            sum += second - m * m * box.count;
        }
        box.variance = double(sum / m_total);
    }

    bool split(const Box& box, Box& lower, Box& upper) const
    {
        double bestScore = kNoSplitScore;
        int bestChannel = -1;
        Box trialLower, trialUpper;
        for (int c = 0; c < 3; ++c) {
            if (!trialSplit(box, c, trialLower, trialUpper))
                continue;
            const double score = trialLower.variance + trialUpper.variance;
            if (score < bestScore) {
                bestScore = score;
                bestChannel = c;
                lower = trialLower;
                upper = trialUpper;
            }
        }
        return bestChannel >= 0;
    }

private:
    bool trialSplit(const Box& box, int ch, Box& lower, Box& upper) const
    {
        const int lo = box.lo[ch];
        const int hi = box.hi[ch];
        if (hi == lo + 1)
            return false;
        const uint64_t* h = box.hist[ch];
        const uint64_t total = box.count;
        const double m = box.mean[ch];
        const int s = int(roundEvenL((lo + (long double)m) * 0.5L));
        const int e = int(roundEvenL(((long double)m + hi) * 0.5L));
        uint64_t c = 0;
        for (int k = lo; k < s && k < kLevels; ++k)
            c += h[k];
        double runningMean = 0;
        double best = -1;
        int bestK = -1;
        uint64_t bestCount = 0;
        // The bins of the box end at hi - 1, where c reaches the box's count.
        for (int k = std::max(s, 0); k <= e && k < kLevels; ++k) {
            c += h[k];
            if (c == total)
                break;
            runningMean = double(runningMean + (long double)k * h[k] / total);
            const long double d = (long double)m - runningMean;
            const double score = double((long double)c / (long double)(total - c) * d * d);
            if (score > best) {
                best = score;
                bestK = k;
                bestCount = c;
            }
        }
        if (bestK < 0 || bestCount == 0)
            return false;   // one side would be empty
        const int cut = bestK + 1;

        lower = box;
        lower.hi[ch] = cut;
        lower.count = bestCount;
        std::memset(lower.hist, 0, sizeof lower.hist);
        for (int r = lower.lo[0]; r < lower.hi[0]; ++r)
            for (int g = lower.lo[1]; g < lower.hi[1]; ++g) {
                const uint64_t* cell = &m_cube[size_t(cellOf(r, g, 0))];
                for (int b = lower.lo[2]; b < lower.hi[2]; ++b) {
                    const uint64_t v = cell[b];
                    lower.hist[0][r] += v;
                    lower.hist[1][g] += v;
                    lower.hist[2][b] += v;
                }
            }
        upper = box;
        upper.lo[ch] = cut;
        upper.count = total - bestCount;
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < kLevels; ++j)
                upper.hist[k][j] -= lower.hist[k][j];
        shrink(lower);
        shrink(upper);
        computeStats(lower);
        computeStats(upper);
        return true;
    }

    static long double roundEvenL(long double v) { return std::nearbyint(v); }

    static void shrink(Box& box)
    {
        for (int c = 0; c < 3; ++c) {
            int lo = box.lo[c], hi = box.hi[c];
            while (lo < hi - 1 && box.hist[c][lo] == 0)
                ++lo;
            while (hi - 1 > lo && box.hist[c][hi - 1] == 0)
                --hi;
            box.lo[c] = lo;
            box.hi[c] = hi;
        }
    }

    const std::vector<uint64_t>& m_cube;
    uint64_t m_total;
};

// ---- neural network: self-organising map of n neurons -----------------------------

int samplingFactor(uint64_t pixels, int quality)
{
    if (quality < 0) {
        if (pixels < 2000)
            return 1;
        const long double v = (long double)((pixels - 2000) * 13) / 148000 + 2;
        return int(std::clamp<long double>(std::nearbyint(v), 1, 30));
    }
    quality = std::min(quality, 100);
    return int((long double)(100 - quality) / 100 * 29) + 1;
}

class NeuralNet {
public:
    explicit NeuralNet(int n) : m_n(n), m_b(size_t(n)), m_g(size_t(n)), m_r(size_t(n)), m_freq(size_t(n)), m_bias(size_t(n), 0)
    {
        for (int i = 0; i < n; ++i) {
            m_b[size_t(i)] = m_g[size_t(i)] = m_r[size_t(i)] = int32_t(int64_t(i) * 4096 / n);
            m_freq[size_t(i)] = 65536 / n;
        }
    }

    void learn(const Image& pic, int factor)
    {
        const uint64_t pixels = uint64_t(pic.width()) * uint64_t(pic.height());
        if (pixels == 0)
            return;
        const int alphaDec = 30 + (factor - 1) / 3;
        const uint64_t samples = pixels / uint64_t(factor);
        const uint64_t delta = std::max<uint64_t>(samples / 100, 1);
        m_alpha = 1024;
        m_radius = (m_n / 8) * 64;
        updateNeighbourhood();

        // Byte count = pixels * 3; the step avoids a prime that divides it.
        const uint64_t bytes = pixels * 3;
        uint64_t step = 499;
        if (bytes % 499 == 0) {
            step = 491;
            if (bytes % 491 == 0)
                step = bytes % 487 == 0 ? 503 : 487;
        }

        // Samples are taken in order of the walk, but gathered a chunk at a time
        // in row order so that a temp-file picture maps each row once per chunk.
        constexpr uint64_t kChunk = uint64_t(1) << 16;
        std::vector<std::pair<uint64_t, uint32_t>> order;
        std::vector<uint8_t> colours;
        ColourRows rows(pic);
        const uint64_t width = uint64_t(pic.width());
        uint64_t pos = 0;
        uint64_t done = 0;
        while (done < samples) {
            const uint32_t m = uint32_t(std::min(kChunk, samples - done));
            order.resize(m);
            for (uint32_t i = 0; i < m; ++i) {
                order[i] = {pos, i};
                pos = (pos + step) % pixels;
            }
            std::sort(order.begin(), order.end());
            colours.assign(size_t(m) * 3, 0);
            int64_t currentY = -1;
            const uint8_t* row = nullptr;
            for (const auto& [p, i] : order) {
                const int64_t y = int64_t(p / width);
                if (y != currentY) {
                    row = rows.row(int(y));
                    currentY = y;
                }
                if (row)
                    std::memcpy(&colours[size_t(i) * 3], row + (p % width) * 3, 3);
            }
            for (uint32_t i = 0; i < m; ++i) {
                const uint8_t* c = &colours[size_t(i) * 3];
                learnOne(c[0] << 4, c[1] << 4, c[2] << 4);
                if ((done + i + 1) % delta == 0) {
                    m_alpha -= m_alpha / alphaDec;
                    m_radius -= m_radius / 30;
                    updateNeighbourhood();
                }
            }
            done += m;
        }
    }

    /// Channels back to bytes: (v + 8) div 16, and 255 for values out of range.
    void writePalette(std::vector<Rgb>& palette) const
    {
        auto toByte = [](int32_t v) { return uint8_t(v >= -8 && v <= 4087 ? (v + 8) / 16 : 255); };
        for (int i = 0; i < m_n; ++i)
            palette[size_t(i)] = Rgb{toByte(m_b[size_t(i)]), toByte(m_g[size_t(i)]), toByte(m_r[size_t(i)])};
    }

private:
    void updateNeighbourhood()
    {
        m_size = m_radius >= 128 ? int(m_radius / 64) : 0;
        m_weights.assign(size_t(m_size), 0);
        const int64_t s2 = int64_t(m_size) * m_size;
        for (int i = 0; i < m_size; ++i)
            m_weights[size_t(i)] = m_alpha * (((s2 - int64_t(i) * i) * 256) / s2);
    }

    void learnOne(int32_t b, int32_t g, int32_t r)
    {
        const int j = contest(b, g, r);
        move(j, b, g, r, m_alpha, 1024);
        for (int k = 1; k < m_size; ++k) {
            if (j + k < m_n)
                move(j + k, b, g, r, m_weights[size_t(k)], 262144);
            if (j - k >= 0)
                move(j - k, b, g, r, m_weights[size_t(k)], 262144);
        }
    }

    // Nearest neuron gets the frequency credit; the best biased one is returned.
    int contest(int32_t b, int32_t g, int32_t r)
    {
        int32_t bestDist = std::numeric_limits<int32_t>::max();
        int64_t bestBiasDist = std::numeric_limits<int64_t>::max();
        int bestPos = 0, bestBiasPos = 0;
        for (int i = 0; i < m_n; ++i) {
            const size_t u = size_t(i);
            const int32_t d = std::abs(m_b[u] - b) + std::abs(m_g[u] - g) + std::abs(m_r[u] - r);
            if (d < bestDist) {
                bestDist = d;
                bestPos = i;
            }
            // Arithmetic shift: floor(bias / 4096) also for a negative bias.
            const int64_t biased = d - (m_bias[u] >> 12);
            if (biased < bestBiasDist) {
                bestBiasDist = biased;
                bestBiasPos = i;
            }
            const int64_t betaFreq = m_freq[u] >> 10;   // frequencies stay >= 0
            m_freq[u] -= betaFreq;
            m_bias[u] += betaFreq << 10;
        }
        m_freq[size_t(bestPos)] += 64;
        m_bias[size_t(bestPos)] -= 65536;
        return bestBiasPos;
    }

    void move(int i, int32_t b, int32_t g, int32_t r, int64_t weight, int64_t scale)
    {
        const size_t u = size_t(i);
        m_b[u] -= int32_t(int64_t(m_b[u] - b) * weight / scale);
        m_g[u] -= int32_t(int64_t(m_g[u] - g) * weight / scale);
        m_r[u] -= int32_t(int64_t(m_r[u] - r) * weight / scale);
    }

    int m_n;
    std::vector<int32_t> m_b, m_g, m_r;   // channels * 16
    std::vector<int64_t> m_freq, m_bias;
    int64_t m_alpha = 1024;
    int64_t m_radius = 0;
    int m_size = 0;                       // neighbourhood size
    std::vector<int64_t> m_weights;
};

// A palette entry in the green-sorted search list.
struct GreenEntry {
    int b, g, r, index;
};

void buildGreenIndex(const std::vector<Rgb>& palette, int n, std::vector<GreenEntry>& net, std::array<int, 256>& start)
{
    net.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
        const Rgb& c = palette[size_t(i)];
        net[size_t(i)] = {c.b, c.g, c.r, i};
    }
    // Selection sort by green (the first of equal greens is taken); the table
    // records, per green, where the search starts.
    int previous = 0, startPos = 0;
    for (int i = 0; i < n; ++i) {
        int smallest = i;
        for (int j = i + 1; j < n; ++j)
            if (net[size_t(j)].g < net[size_t(smallest)].g)
                smallest = j;
        if (smallest != i)
            std::swap(net[size_t(i)], net[size_t(smallest)]);
        const int v = net[size_t(i)].g;
        if (v != previous) {
            start[size_t(previous)] = (startPos + i) / 2;
            for (int k = previous + 1; k < v; ++k)
                start[size_t(k)] = i;
            previous = v;
            startPos = i;
        }
    }
    start[size_t(previous)] = (startPos + n - 1) / 2;
    for (int k = previous + 1; k < 256; ++k)
        start[size_t(k)] = n - 1;
}

}  // namespace

struct Quantizer::Impl {
    ColourTable exact;                    // colour -> position in the exact list
    std::vector<Rgb> sourcePalette;      // PixelFormat::palette8 source: the entries handed out
    std::vector<uint16_t> boxMap;         // 5-bit cube cell -> box
    std::vector<GreenEntry> byGreen;          // palette sorted by green
    std::array<int, 256> greenStart{};    // where the search starts for a green
    // Direct-mapped memo of network searches (a photograph repeats colours a
    // lot); makes colorIndex unsuitable for concurrent calls.
    static constexpr int kMemoBits = 16;
    mutable std::vector<uint32_t> memoKey;  // packed colour + 1, 0 = empty
    mutable std::vector<int> memoIndex;
    int search(Rgb c) const;
};


Quantizer::Quantizer(const Image& picture, int colours, Rgb* palette)
    : m_colours(std::max(colours, 0)), m_impl(std::make_unique<Impl>())
{
    const int n = m_colours;
    std::vector<Rgb> pal(static_cast<size_t>(n));
    auto done = [&] {
        if (palette && n > 0)
            std::copy(pal.begin(), pal.end(), palette);
    };
    if (n == 0) {
        m_kind = Kind::grey;
        return;
    }

    const PixelFormat format = picture.pixelFormat();
    if (format == PixelFormat::palette8) {
        m_kind = Kind::palette;
        const int count = std::min(n, picture.paletteCount());
        m_impl->sourcePalette.resize(size_t(count));
        for (int i = 0; i < count; ++i)
            picture.readPalette(i, m_impl->sourcePalette[size_t(i)]);
        std::copy(m_impl->sourcePalette.begin(), m_impl->sourcePalette.end(), pal.begin());
        done();
        return;
    }
    if (pictureIsGrey(picture)) {
        m_kind = Kind::grey;
        for (int i = 0; i < n; ++i) {
            const uint8_t v = uint8_t(int((long double)256 / n * i));
            pal[size_t(i)] = Rgb{v, v, v};
        }
        done();
        return;
    }

    // Exact list in order of first appearance, abandoned at the (n + 1)-th colour.
    const int width = picture.width();
    const int height = picture.height();
    ColourRows rows(picture);
    ColourTable& seen = m_impl->exact;
    seen.reset(size_t(std::min<uint64_t>(uint64_t(n), uint64_t(width) * uint64_t(height))) + 1);
    int found = 0;
    for (int y = 0; y < height && found <= n; ++y) {
        const uint8_t* p = rows.row(y);
        if (!p)
            continue;
        uint32_t last = 0xFFFFFFFFu;
        for (int x = 0; x < width; ++x, p += 3) {
            const uint32_t c = packedAt(p);
            if (c == last)
                continue;
            last = c;
            if (!seen.insert(c, found))
                continue;
            if (found < n)
                pal[size_t(found)] = unpackRGB(c);
            if (++found > n)
                break;
        }
    }
    if (found <= n) {
        m_kind = Kind::exact;
        done();
        return;
    }
    seen = ColourTable{};

    const bool useBox = method == 1 || (method != 0 && n < 128);
    const uint64_t total = uint64_t(width) * uint64_t(height);
    std::fill(pal.begin(), pal.end(), Rgb{});
    if (useBox) {
        m_kind = Kind::box;
        std::vector<uint64_t> cube(kCells, 0);
        for (int y = 0; y < height; ++y) {
            const uint8_t* p = rows.row(y);
            if (!p)
                continue;
            for (int x = 0; x < width; ++x, p += 3)
                ++cube[size_t(cellOf(p[2] >> 3, p[1] >> 3, p[0] >> 3))];
        }
        const BoxSplitter splitter(cube, total);
        std::vector<Box> boxes(1);
        Box& first = boxes[0];
        for (int r = 0; r < kLevels; ++r)
            for (int g = 0; g < kLevels; ++g)
                for (int b = 0; b < kLevels; ++b) {
                    const uint64_t v = cube[size_t(cellOf(r, g, b))];
                    first.hist[0][r] += v;
                    first.hist[1][g] += v;
                    first.hist[2][b] += v;
                    first.count += v;
                }
        splitter.computeStats(first);
        const size_t wanted = size_t(std::min(n, kMaxBoxes));
        Box lower, upper;
        while (boxes.size() < wanted) {
            size_t pick = 0;
            for (size_t i = 1; i < boxes.size(); ++i)
                if (boxes[i].variance > boxes[pick].variance)
                    pick = i;
            if (!(boxes[pick].variance > 0))
                break;
            if (splitter.split(boxes[pick], lower, upper)) {
                boxes[pick] = lower;
                boxes.push_back(upper);
            } else {
                boxes[pick].variance = 0;
            }
        }
        m_impl->boxMap.assign(kCells, 0);
        for (size_t k = 0; k < boxes.size(); ++k) {
            const Box& box = boxes[k];
            pal[k] = Rgb{uint8_t(std::lrint(box.mean[2]) * 8), uint8_t(std::lrint(box.mean[1]) * 8),
                          uint8_t(std::lrint(box.mean[0]) * 8)};
            for (int r = box.lo[0]; r < box.hi[0]; ++r)
                for (int g = box.lo[1]; g < box.hi[1]; ++g)
                    for (int b = box.lo[2]; b < box.hi[2]; ++b)
                        m_impl->boxMap[size_t(cellOf(r, g, b))] = uint16_t(k);
        }
    } else {
        m_kind = Kind::neural;
        NeuralNet net(n);
        net.learn(picture, samplingFactor(total, neuralQuality));
        net.writePalette(pal);
        buildGreenIndex(pal, n, m_impl->byGreen, m_impl->greenStart);
        m_impl->memoKey.assign(size_t(1) << Impl::kMemoBits, 0);
        m_impl->memoIndex.assign(m_impl->memoKey.size(), 0);
    }
    done();
}

int Quantizer::Impl::search(Rgb c) const
{
    const auto& net = byGreen;
    const int n = int(net.size());
    if (n == 0)
        return 0;
    int bestDist = 1000;
    int best = 0;
    int up = greenStart[c.g];
    int down = up - 1;
    // Walk both ways from the start; a direction ends once the green gap
    // alone is as large as the best total so far.
    auto visit = [&](const GreenEntry& e) {
        const int dist = std::abs(e.g - c.g) + std::abs(e.b - c.b) + std::abs(e.r - c.r);
        if (dist < bestDist) {
            bestDist = dist;
            best = e.index;
        }
    };
    while (up < n || down >= 0) {
        if (up < n) {
            const GreenEntry& e = net[size_t(up)];
            if (std::abs(e.g - c.g) >= bestDist) {
                up = n;
            } else {
                visit(e);
                ++up;
            }
        }
        if (down >= 0) {
            const GreenEntry& e = net[size_t(down)];
            if (std::abs(e.g - c.g) >= bestDist) {
                down = -1;
            } else {
                visit(e);
                --down;
            }
        }
    }
    return best;
}

Quantizer::~Quantizer() = default;

int Quantizer::colorIndex(Rgb c) const
{
    switch (m_kind) {
    case Kind::exact: {
        const int i = m_impl->exact.find(packRGB(c.r, c.g, c.b));
        return i < 0 ? 0 : i;
    }
    case Kind::grey:
        return m_colours > 0 ? c.r * m_colours / 256 : 0;
    case Kind::palette: {
        const auto& pal = m_impl->sourcePalette;
        for (size_t i = 0; i < pal.size(); ++i)
            if (pal[i] == c)
                return int(i);
        return 0;
    }
    case Kind::box:
        return m_impl->boxMap[size_t(cellOf(c.r >> 3, c.g >> 3, c.b >> 3))];
    case Kind::neural: {
        const uint32_t key = packRGB(c.r, c.g, c.b) + 1;
        const size_t slot = (key * 0x9E3779B1u) >> (32 - Impl::kMemoBits);
        if (m_impl->memoKey[slot] != key) {
            m_impl->memoKey[slot] = key;
            m_impl->memoIndex[slot] = m_impl->search(c);
        }
        return m_impl->memoIndex[slot];
    }
    }
    return 0;
}

void Quantizer::mapRow(const uint8_t* bgr24, uint8_t* indices, int width) const
{
    for (int x = 0; x < width; ++x, bgr24 += 3)
        indices[x] = uint8_t(colorIndex(Rgb{bgr24[0], bgr24[1], bgr24[2]}));
}

}  // namespace brimvale
