"""Bar chart of bench/compare.sh's rows: per task, each tool's ms per file as a bar
scaled to the slowest tool of that task, labelled with the figure.

usage: chart.py ROWS.txt OUT.png   (rows: task|tool|ms per file|output bytes|peak MB)
"""
import sys

from PIL import Image, ImageDraw, ImageFont

COLOURS = {
    "brimvale": (46, 125, 50),
    "magick": (198, 40, 40),
    "gm": (239, 108, 0),
    "vips": (21, 101, 192),
    "gifsicle": (106, 27, 154),
}
NAMES = {"brimvale": "brimvale", "magick": "ImageMagick", "gm": "GraphicsMagick", "vips": "libvips",
         "gifsicle": "gifsicle"}


def font(size):
    for path in ("/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf",):
        try:
            return ImageFont.truetype(path, size)
        except OSError:
            pass
    return ImageFont.load_default()


def main(rows_path, out_path):
    tasks = {}
    order = []
    with open(rows_path) as f:
        for line in f:
            task, tool, ms, _bytes, _peak = line.strip().split("|")
            if task not in tasks:
                tasks[task] = []
                order.append(task)
            tasks[task].append((tool, float(ms)))

    bar_h, gap, left, right, top = 18, 14, 150, 210, 50
    height = top + sum(len(tasks[t]) * bar_h + gap for t in order) + 40
    width = 900
    img = Image.new("RGB", (width, height), "white")
    draw = ImageDraw.Draw(img)
    title, small = font(18), font(13)
    draw.text((left, 12), "ms per file (shorter is faster)", fill="black", font=title)
    y = top
    plot_w = width - left - right
    for task in order:
        bars = tasks[task]
        slowest = max(ms for _, ms in bars) or 1.0
        draw.text((10, y + (len(bars) * bar_h) / 2 - 8), task, fill="black", font=small)
        for tool, ms in bars:
            w = max(1, int(plot_w * ms / slowest))
            draw.rectangle([left, y + 2, left + w, y + bar_h - 2], fill=COLOURS.get(tool, (90, 90, 90)))
            draw.text((left + w + 6, y + 2), f"{NAMES.get(tool, tool)} {ms:.0f}", fill="black", font=small)
            y += bar_h
        y += gap
    draw.line([left, top - 4, left, y - gap], fill="black")
    img.save(out_path)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    main(sys.argv[1], sys.argv[2])
