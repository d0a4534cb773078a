// Neural method of the quantizer: a self-organising map of n neurons trained
// on a walk over the picture's pixels, and the green-sorted search of the
// nearest neuron.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

#include "image/quantizer_internal.h"

namespace brimvale::quantizing {

namespace {

using GreenEntry = NeuralIndex::GreenEntry;

// Picks how many pixels the walk in NeuralNet::learn advances per sample. For a negative quality
// it is taken from the pixel count: under 2000 pixels every pixel is used; otherwise v = (pixels -
// 2000) * 13 / 148000 + 2, rounded and clamped to 1..30, so 150000 pixels give 15. For other
// qualities, capped at 100, the factor is floor((100 - quality) / 100 * 29) + 1: quality 100 gives
// 1, 50 gives 15 and 0 gives 30.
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

// Self-organising map whose neurons hold blue, green and red at 16 times byte scale, plus a
// frequency and a bias per neuron. The bias lets neurons that seldom win still be chosen.
// Construct it, call learn, then writePalette.
class NeuralNet {
public:
    explicit NeuralNet(int n) : m_n(n), m_b(size_t(n)), m_g(size_t(n)), m_r(size_t(n)), m_freq(size_t(n)), m_bias(size_t(n), 0)
    {
        for (int i = 0; i < n; ++i) {
            // Neurons start evenly spread along the grey diagonal: with n = 256, neuron i holds 16
            // * i in every channel, so the last holds 4080. Each frequency starts at 65536 / n,
            // which is 256 for n = 256.
            m_b[size_t(i)] = m_g[size_t(i)] = m_r[size_t(i)] = int32_t(int64_t(i) * 4096 / n);
            m_freq[size_t(i)] = 65536 / n;
        }
    }

    void learn(const Image& pic, int factor)
    {
        const uint64_t pixels = uint64_t(pic.width()) * uint64_t(pic.height());
        if (pixels == 0)
            return;
        // alphaDec grows slowly with the factor (30 at factor 1, 39 at factor 30), so sparser
        // sampling lowers the learning rate more gently at each decay step.
        const int alphaDec = 30 + (factor - 1) / 3;
        const uint64_t samples = pixels / uint64_t(factor);
        // delta is about a hundredth of the samples and at least 1, so the learning rate and
        // radius shrink about a hundred times over the run.
        const uint64_t delta = std::max<uint64_t>(samples / 100, 1);
        m_alpha = 1024;
        // The radius is kept in 64ths of a neuron, starting at n / 8 neurons: 256 neurons give
        // 2048, which is a neighbourhood of 32.
        m_radius = (m_n / 8) * 64;
        updateNeighbourhood();

        // Byte count = pixels * 3; the step avoids a prime that divides it.
        const uint64_t bytes = pixels * 3;
        // The walk starts at pixel 0 and moves step pixels per sample, wrapping modulo the pixel
        // count.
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
        // Each chunk records up to 65536 walk positions with their walk index and sorts them by
        // position, so rows are fetched top to bottom. Each colour is stored under its walk index,
        // and training then runs in walk order.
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
                // When rows.row returns null, that sample keeps the zero bytes set by
                // colours.assign.
                if (row)
                    std::memcpy(&colours[size_t(i) * 3], row + (p % width) * 3, 3);
            }
            for (uint32_t i = 0; i < m; ++i) {
                const uint8_t* c = &colours[size_t(i) * 3];
                // Bytes are shifted left by 4 to match the 16-times scale of the neuron channels.
                learnOne(c[0] << 4, c[1] << 4, c[2] << 4);
                // The count done + i + 1 runs across chunks, so a decay falls every delta samples
                // overall and not once per chunk.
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
        // The palette must already hold at least m_n entries; entry i takes neuron i.
        for (int i = 0; i < m_n; ++i)
            palette[size_t(i)] = Rgb{toByte(m_b[size_t(i)]), toByte(m_g[size_t(i)]), toByte(m_r[size_t(i)])};
    }

private:
    void updateNeighbourhood()
    {
        // A radius below 128 gives size 0, and then learnOne moves only the winner. Weight i is
        // alpha * ((s2 - i*i) * 256 / s2), falling off towards the edge. With size 32 and alpha
        // 1024, i = 16 gives 1024 * 192, which learnOne's scale of 262144 turns into three
        // quarters of the gap.
        m_size = m_radius >= 128 ? int(m_radius / 64) : 0;
        m_weights.assign(size_t(m_size), 0);
        const int64_t s2 = int64_t(m_size) * m_size;
        for (int i = 0; i < m_size; ++i)
            m_weights[size_t(i)] = m_alpha * (((s2 - int64_t(i) * i) * 256) / s2);
    }

    void learnOne(int32_t b, int32_t g, int32_t r)
    {
        const int j = contest(b, g, r);
        // The winner moves alpha/1024 of the way to the sample. Neighbours k places away on either
        // side move weights[k]/262144 of the way, and indices outside 0..n-1 are skipped.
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
        // Integer division truncates towards zero. With weight equal to scale, as for the winner
        // while alpha is 1024, the neuron lands exactly on the sample.
        m_b[u] -= int32_t(int64_t(m_b[u] - b) * weight / scale);
        m_g[u] -= int32_t(int64_t(m_g[u] - g) * weight / scale);
        m_r[u] -= int32_t(int64_t(m_r[u] - r) * weight / scale);
    }

    int m_n;
    std::vector<int32_t> m_b, m_g, m_r;   // channels * 16
    // Per-neuron frequency and bias, updated only in contest.
    std::vector<int64_t> m_freq, m_bias;
    // Learning rate, where 1024 means a full move.
    int64_t m_alpha = 1024;
    int64_t m_radius = 0;
    int m_size = 0;                       // neighbourhood size
    std::vector<int64_t> m_weights;
};

// Copies the palette into entries that keep their palette index and sorts them by ascending green.
// start[g] is where search begins. For a green that is present, it is the midpoint between that
// green's first entry and the next green's first entry. For an absent green, it is the first entry
// with a larger green, or n - 1 above the largest. Greens 3, 3, 7 give start[0..2] = 0, start[3] =
// 1, start[4..255] = 2.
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

void NeuralIndex::build(const Image& picture, int n, int quality, std::vector<Rgb>& palette)
{
    const uint64_t total = uint64_t(picture.width()) * uint64_t(picture.height());
    NeuralNet net(n);
    net.learn(picture, samplingFactor(total, quality));
    net.writePalette(palette);
    buildGreenIndex(palette, n, m_byGreen, m_greenStart);
    // The memo tables are refilled with zeros on every build, so nothing from an earlier palette
    // remains in them.
    m_memoKey.assign(size_t(1) << kMemoBits, 0);
    m_memoIndex.assign(m_memoKey.size(), 0);
}

int NeuralIndex::search(Rgb c) const
{
    const auto& net = m_byGreen;
    const int n = int(net.size());
    if (n == 0)
        return 0;
    // 1000 exceeds the largest possible L1 distance (3 * 255 = 765), so the first entry visited
    // always becomes the best.
    int bestDist = 1000;
    int best = 0;
    int up = m_greenStart[c.g];
    int down = up - 1;
    // Walk both ways from the start; a direction ends once the green gap
    // alone is as large as the best total so far.
    auto visit = [&](const GreenEntry& e) {
        const int dist = std::abs(e.g - c.g) + std::abs(e.b - c.b) + std::abs(e.r - c.r);
        // Strict less-than keeps the first entry found among equal distances.
        if (dist < bestDist) {
            bestDist = dist;
            best = e.index;
        }
    };
    // Entries are sorted by green, so once the green gap alone reaches bestDist in one direction,
    // every later entry that way is at least as far. That direction is closed by moving its cursor
    // out of range.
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
    // The result is the entry's original palette index, not its position in the green order.
    return best;
}

}  // namespace brimvale::quantizing
