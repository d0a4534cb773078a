// Box method of the quantizer: the 32x32x32 cube of 5-bit colours is split,
// box by box, where the split lowers the variance most.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/quantizer_internal.h"

namespace brimvale::quantizing {

namespace {

// Caps the box palette at 256 entries even when more colours are asked for.
constexpr int kMaxBoxes = 256;
// Starting best score in split: a channel cut whose summed variance is not below this is not
// taken.
constexpr double kNoSplitScore = 17523.6;         // score of a channel that cannot be cut

// The lo and hi bounds are 5-bit levels. Each hist row counts the box's pixels per absolute level
// of one channel, so only the indices inside [lo, hi) can be nonzero.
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
    // Keeps a reference to the cube, which must outlive the splitter. The total is the whole
    // picture's pixel count.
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
            // Sum of squared deviations for one channel. Example: 2 pixels at level 0 and 2 at
            // level 4 give first 8, second 32 and mean 2, so 32 - 4 * 4 = 16.
            sum += second - m * m * box.count;
        }
        box.variance = double(sum / m_total);
    }

    // Tries a cut on each channel and keeps the one with the lowest summed variance. lower and
    // upper change only when some trial wins.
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
        // A channel one level wide cannot be cut.
        if (hi == lo + 1)
            return false;
        const uint64_t* h = box.hist[ch];
        const uint64_t total = box.count;
        const double m = box.mean[ch];
        // Candidate cuts run from halfway between lo and the mean to halfway between the mean and
        // hi. Example: lo 0, hi 32 and mean 10 give s = 5 and e = 21.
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
            // Once every pixel is below k, the upper side would be empty, so no later cut can be
            // used.
            if (c == total)
                break;
            runningMean = double(runningMean + (long double)k * h[k] / total);
            const long double d = (long double)m - runningMean;
            // The score grows with the share of pixels below the cut, c / (total - c), and with d
            // squared. The highest score picks the cut.
            const double score = double((long double)c / (long double)(total - c) * d * d);
            if (score > best) {
                best = score;
                bestK = k;
                bestCount = c;
            }
        }
        if (bestK < 0 || bestCount == 0)
            return false;   // one side would be empty
        // Levels up to bestK go to lower, and the rest go to upper.
        const int cut = bestK + 1;

        lower = box;
        lower.hi[ch] = cut;
        lower.count = bestCount;
        std::memset(lower.hist, 0, sizeof lower.hist);
        // Lower's histograms are recounted from the cube over lower's ranges. cell points at blue
        // 0 of row (r, g), so cell[b] is cell (r, g, b).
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
        // Lower is box with one range narrowed, so box minus lower is exactly upper's pixels.
        for (int k = 0; k < 3; ++k)
            for (int j = 0; j < kLevels; ++j)
                upper.hist[k][j] -= lower.hist[k][j];
        // Bounds are tightened before the stats, so the means and later cuts only see occupied
        // levels.
        shrink(lower);
        shrink(upper);
        computeStats(lower);
        computeStats(upper);
        return true;
    }

    // nearbyint uses the current rounding mode, which rounds halves to even by default.
    static long double roundEvenL(long double v) { return std::nearbyint(v); }

    static void shrink(Box& box)
    {
        for (int c = 0; c < 3; ++c) {
            int lo = box.lo[c], hi = box.hi[c];
            // Trims empty levels at both ends but always keeps at least one level.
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

}  // namespace

// Each channel keeps its top 5 bits, so red 200 falls in level 25. The total counts every pixel,
// including those in unreadable rows.
void BoxMap::build(const Image& picture, int n, std::vector<Rgb>& palette)
{
    const int width = picture.width();
    const int height = picture.height();
    const uint64_t total = uint64_t(width) * uint64_t(height);
    ColourRows rows(picture);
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
        // Stops when no box has positive variance; the negated test also stops on NaN.
        if (!(boxes[pick].variance > 0))
            break;
        if (splitter.split(boxes[pick], lower, upper)) {
            // Lower keeps the old index and upper is appended, so the indices of boxes already
            // made stay the same.
            boxes[pick] = lower;
            boxes.push_back(upper);
        } else {
            // A box that cannot be cut is marked with variance 0 so that it is never picked again.
            boxes[pick].variance = 0;
        }
    }
    // Cells outside every box map to box 0.
    m_cellBox.assign(kCells, 0);
    for (size_t k = 0; k < boxes.size(); ++k) {
        const Box& box = boxes[k];
        // The mean level is rounded and multiplied by 8. Example: mean 25.4 becomes 25, which
        // gives 200. mean[2] is blue, so it goes in the first Rgb field.
        palette[k] = Rgb{uint8_t(std::lrint(box.mean[2]) * 8), uint8_t(std::lrint(box.mean[1]) * 8),
                          uint8_t(std::lrint(box.mean[0]) * 8)};
        for (int r = box.lo[0]; r < box.hi[0]; ++r)
            for (int g = box.lo[1]; g < box.hi[1]; ++g)
                for (int b = box.lo[2]; b < box.hi[2]; ++b)
                    m_cellBox[size_t(cellOf(r, g, b))] = uint16_t(k);
    }
}

}  // namespace brimvale::quantizing
