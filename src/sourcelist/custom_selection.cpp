/*
 * Sets the check marks of a SourceList from a custom selection. The selection can test the file
 * format and can test the width and height read from each entry's size text. applyCustomSelection
 * sets every entry's mark from matches, so entries that fail are unticked. It changes nothing and
 * returns false when no criterion is on.
 */
#include <algorithm>

#include "formats/registry.h"
#include "sourcelist/source_list.h"

namespace brimvale {

bool SizeCriterion::passes(long long value) const
{
    // A test that is switched off lets every value through.
    if (!on)
        return true;
    switch (test) {
    case SizeTest::atLeast:
        return value >= first;
    case SizeTest::atMost:
        return value <= first;
    case SizeTest::between:
        return first <= value && value <= second;
    default:
        return false;
    }
}

bool CustomSelection::matches(const ListedFile& entry) const
{
    const ListedSize size = sizeFromText(entry.sizeText);
    // An entry whose size text gives no positive width and height never matches, whatever the
    // tests say.
    if (size.width < 1 || size.height < 1)
        return false;
    if (byFormat) {
        // "*" and the extension with its dot; a name without one gives "*".
        const size_t dot = entry.fileName.rfind('.');
        // Example: "Photo.JPG" gives "*.jpg", which equals a listed "*.JPG" because the listed
        // pattern is lower-cased too.
        std::string pattern = "*";
        if (dot != std::string::npos)
            pattern += toLowerAscii(std::string_view(entry.fileName).substr(dot));
        const bool listed = std::any_of(patterns.begin(), patterns.end(),
                                        [&](const std::string& p) { return toLowerAscii(p) == pattern; });
        if (!listed)
            return false;
    }
    return width.passes(size.width) && height.passes(size.height);
}

std::vector<std::string> customSelectionPatterns()
{
    return {"*.bmp", "*.crw", "*.cur", "*.dcx", "*.emf", "*.gif", "*.ico", "*.j2k", "*.jp2",
            "*.jpg", "*.pcx", "*.png", "*.psd", "*.pxm", "*.tga", "*.tif", "*.wbmp", "*.wmf"};
}

bool applyCustomSelection(SourceList& list, const CustomSelection& selection)
{
    if (!selection.anyOn())
        return false;
    for (int i = 0; i < list.size(); ++i)
        list.setChecked(i, selection.matches(list.at(i)));
    return true;
}

}  // namespace brimvale
