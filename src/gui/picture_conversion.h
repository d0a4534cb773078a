#pragma once
// Pictures read by the program's own codecs, handed to Qt for display.
#include <QImage>
#include <string>

namespace brimvale {
class Image;
}

namespace brimvale::gui {

/// A copy of `image` as Qt shows it (RGB, or ARGB with its alpha channel).
QImage toQImage(const Image& image);
/// Reads a picture file with the program's readers; a null image when it cannot be read.
QImage loadPicture(const std::string& path);

}  // namespace brimvale::gui
