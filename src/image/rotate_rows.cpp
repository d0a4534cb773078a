// Quarter and half turns of rows handed in one at a time: the turned picture
// is written as the rows arrive, a band of them at a time, so the unturned
// picture is never whole in memory.
#include <algorithm>
#include <cstring>
#include <vector>

#include "image/image_ops.h"

namespace brimvale {

namespace {

class TurningSink final : public RowSink {
public:
    TurningSink(Image& dest, int angle) : m_dest(dest), m_turn(((angle % 360) + 360) % 360) {}

    bool begin(int width, int height, PixelFormat format) override
    {
        if ((format != PixelFormat::rgb24 && format != PixelFormat::grey8) || width < 1 || height < 1 ||
            (m_turn != 90 && m_turn != 180 && m_turn != 270))
            return false;
        m_w = width;
        m_h = height;
        m_px = format == PixelFormat::rgb24 ? 3 : 1;
        m_dest.clear();
        const bool half = m_turn == 180;
        if (!m_dest.allocate(half ? width : height, half ? height : width, format))
            return false;
        // Every band visits every destination row: fine in memory, not in a
        // temporary file, whose picture the whole-picture turn walks better.
        if (!m_dest.rowsStable()) {
            m_dest.clear();
            return false;
        }
        m_band.assign(size_t(m_bandRows) * size_t(width) * size_t(m_px), 0);
        m_held = 0;
        return true;
    }

    void row(int y, const uint8_t* pixels) override
    {
        const size_t bytes = size_t(m_w) * size_t(m_px);
        if (m_turn == 180) {
            uint8_t* d = m_dest.row(m_h - 1 - y);
            if (!d)
                return;
            for (int x = 0; x < m_w; ++x)
                std::memcpy(d + size_t(m_w - 1 - x) * m_px, pixels + size_t(x) * m_px, size_t(m_px));
            return;
        }
        if (m_held == 0)
            m_first = y;
        std::memcpy(m_band.data() + size_t(m_held) * bytes, pixels, bytes);
        if (++m_held == m_bandRows || y == m_h - 1)
            flush();
    }

private:
    static constexpr int kBand = 32;

    // Counter-clockwise, source (x, y) goes to (y, W - 1 - x); clockwise to (H - 1 - y, x).
    void flush()
    {
        const size_t bytes = size_t(m_w) * size_t(m_px);
        const bool ccw = m_turn == 90;
        for (int r = 0; r < m_w; ++r) {
            uint8_t* d = m_dest.row(r);
            if (!d)
                return;
            const int sx = ccw ? m_w - 1 - r : r;
            for (int k = 0; k < m_held; ++k) {
                const int sy = m_first + k;
                const int dx = ccw ? sy : m_h - 1 - sy;
                std::memcpy(d + size_t(dx) * m_px, m_band.data() + size_t(k) * bytes + size_t(sx) * m_px,
                            size_t(m_px));
            }
        }
        m_held = 0;
    }

    Image& m_dest;
    int m_turn;
    int m_w = 0, m_h = 0, m_px = 3;
    static constexpr int m_bandRows = kBand;
    std::vector<uint8_t> m_band;
    int m_first = 0, m_held = 0;
};

}  // namespace

std::unique_ptr<RowSink> makeTurningSink(Image& dest, int angle)
{
    return std::make_unique<TurningSink>(dest, angle);
}

}  // namespace brimvale
