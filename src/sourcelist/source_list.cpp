/*
 * Keeps the list of source pictures for a batch. Each entry holds a name, a folder, a size text
 * read from the file, a check mark and a resolved path. addFiles skips unreadable, non-regular and
 * already listed files, judging duplicates by the resolved paths kept in m_resolved. removeWhere
 * keeps that set in step when entries go. The check operations set marks directly or from the
 * parsed size text. sortByColumn reorders by name, size text or folder, and batchEntries hands
 * folder, name and check of each entry to the batch.
 */
#include "sourcelist/source_list.h"

#include <algorithm>
#include <charconv>
#include <cwchar>
#include <cwctype>
#include <filesystem>
#include <numeric>
#include <system_error>

#include "formats/codec_params.h"
#include "formats/image_file.h"
#include "formats/registry.h"

namespace brimvale {

namespace fs = std::filesystem;

namespace {

/// The duplicate test's key: absolute, links and "." / ".." resolved as far
/// as the path exists. Letter case counts, as it does for the file system.
std::string resolvedPathOf(const std::string& path)
{
    std::error_code ec;
    const fs::path absolute = fs::absolute(path, ec);
    if (ec)
        return path;
    // weakly_canonical resolves the part of the path that exists and normalises the rest. When it
    // fails, the lexically normalised absolute path is the key, so "a/./b" and "a/b" still count
    // as one file.
    const fs::path resolved = fs::weakly_canonical(absolute, ec);
    return ec ? absolute.lexically_normal().string() : resolved.string();
}

bool isRegularFile(const std::string& path)
{
    std::error_code ec;
    return fs::is_regular_file(path, ec);   // follows links; a folder, FIFO or missing name is not
}

/// The entry of one path (absolute, so the batch finds it from any working folder).
ListedFile listedFileOf(const std::string& path, std::string resolved)
{
    std::string full = path;
    // A path already starting with "/" is kept as given. When fs::absolute fails, the relative
    // path stays.
    if (full.empty() || full.front() != '/') {
        std::error_code ec;
        const fs::path absolute = fs::absolute(path, ec);
        if (!ec)
            full = absolute.string();
    }
    const SourceEntry split = sourceEntryOf(full);
    ListedFile f;
    f.fileName = split.fileName;
    f.folder = split.folder;
    f.sizeText = sizeTextOf(full);
    f.checked = true;
    f.resolvedPath = std::move(resolved);
    return f;
}

/// A whole-text decimal integer with an optional sign; -1 for anything else
/// (empty, blanks, other characters, out of range).
long long integerOrMinusOne(std::string_view text)
{
    // from_chars accepts "-" but not "+", so one leading "+" is stripped here, and "+-5" is
    // refused rather than read as -5. Example: "+12" gives 12, while "12 " gives -1 because the
    // blank is left over.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return -1;
    }
    long long value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size())
        return -1;
    return value;
}

/// UTF-8 to lower-case wide characters; a byte that starts no valid sequence
/// becomes U+FFFD.
std::wstring lowerWide(std::string_view text)
{
    std::wstring out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
        const auto b = static_cast<unsigned char>(text[i]);
        char32_t c = 0xFFFD;
        size_t length = 1;
        if (b < 0x80) {
            c = b;
        } else {
            const size_t need = b >= 0xF0 && b < 0xF5 ? 4 : b >= 0xE0 ? 3 : b >= 0xC2 && b < 0xE0 ? 2 : 0;
            if (need && i + need <= text.size()) {
                // Masking with 0x7F >> need keeps the lead byte's payload bits, for example the
                // low five bits (0x1F) of a two-byte lead.
                char32_t v = b & (0x7F >> need);
                bool good = true;
                for (size_t k = 1; k < need && good; ++k) {
                    const auto t = static_cast<unsigned char>(text[i + k]);
                    good = (t & 0xC0) == 0x80;
                    v = (v << 6) | (t & 0x3F);
                }
                // Overlong forms, values past U+10FFFF and surrogate halves are refused. The lead
                // byte alone then becomes U+FFFD, and decoding goes on at the next byte. Example:
                // C3 A9 gives U+00E9, while C0 80 gives two U+FFFD.
                const char32_t least = need == 2 ? 0x80 : need == 3 ? 0x800 : 0x10000;
                if (good && v >= least && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                    c = v;
                    length = need;
                }
            }
        }
        // towlower follows the current C locale's character classes.
        out.push_back(static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))));
        i += length;
    }
    return out;
}

/// The collation key of a name: wcscmp on two keys orders as wcscoll on the
/// lower-cased names does.
std::wstring nameKey(const std::string& name)
{
    const std::wstring lower = lowerWide(name);
    // With a null buffer and size 0, wcsxfrm returns the key's length. On error (size_t(-1)) the
    // lowered name itself is the key, so ordering falls back to plain wide-character values.
    const size_t n = std::wcsxfrm(nullptr, lower.c_str(), 0);
    if (n == size_t(-1))
        return lower;
    // One extra slot takes the terminator that wcsxfrm writes; resize then cuts it off.
    std::wstring key(n + 1, L'\0');
    std::wcsxfrm(key.data(), lower.c_str(), n + 1);
    key.resize(n);
    return key;
}

int compareFolded(std::string_view a, std::string_view b)
{
    // Compares bytes after folding only ASCII a to z to upper case. A text that is a prefix of the
    // other sorts first. Example: "abc" against "ABD" gives -1.
    const size_t n = std::min(a.size(), b.size());
    for (size_t i = 0; i < n; ++i) {
        auto ca = static_cast<unsigned char>(a[i]);
        auto cb = static_cast<unsigned char>(b[i]);
        if (ca >= 'a' && ca <= 'z')
            ca = static_cast<unsigned char>(ca - 'a' + 'A');
        if (cb >= 'a' && cb <= 'z')
            cb = static_cast<unsigned char>(cb - 'a' + 'A');
        if (ca != cb)
            return ca < cb ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

}  // namespace

ListedSize sizeFromText(std::string_view sizeText)
{
    ListedSize s;
    // A size text reads like "640x480  24bit". The width is the part before the first "x", or -1
    // when that part is not an integer.
    const size_t x = sizeText.find('x');
    if (x == std::string_view::npos)
        return s;
    s.width = integerOrMinusOne(sizeText.substr(0, x));
    // The first blank of the whole text: one before the "x" leaves no height.
    const size_t blank = sizeText.find(' ');
    // Example: in "640x480  24bit" the "x" is at 3 and the first blank at 7, so the height is read
    // from "480". A text with no blank keeps the default height.
    if (blank != std::string_view::npos && blank > x)
        s.height = integerOrMinusOne(sizeText.substr(x + 1, blank - x - 1));
    return s;
}

std::string sizeTextOf(const std::string& path)
{
    ImageFile io;
    io.readImageParams(path);
    const CodecParams& p = io.params();
    // A file no reader recognises gets an empty size text, which sizeFromText reads as no size.
    if (p.fileType == FileType::unknown)
        return {};
    long long width = p.width, height = p.height;
    // Bits per pixel are bits per sample times samples per pixel, so 8-bit RGB shows "24bit".
    long long bits = static_cast<long long>(p.bitsPerSample) * p.samplesPerPixel;
    if (p.fileType == FileType::ico) {
        // The image a conversion takes.
        const auto best = static_cast<size_t>(bestIconIndex(path, p));
        // The icon entry is used only when the chosen index exists and has a positive width. A
        // zero height is taken to equal the width.
        if (best < p.icoSizes.size() && p.icoSizes[best][0] > 0) {
            width = p.icoSizes[best][0];
            height = p.icoSizes[best][1] > 0 ? p.icoSizes[best][1] : width;
            bits = p.icoBitCounts[best];
        }
    }
    return std::to_string(width) + "x" + std::to_string(height) + "  " + std::to_string(bits) + "bit";
}

std::vector<std::string> picturesInFolder(const std::string& folder, bool recursive)
{
    std::vector<std::string> found;
    auto take = [&](const fs::directory_entry& entry) {
        std::error_code e;
        // Only regular files that isReadableFile accepts are collected. An error while checking
        // one entry skips just that entry.
        if (entry.is_regular_file(e) && isReadableFile(entry.path().string()))
            found.push_back(entry.path().string());
    };
    std::error_code ec;
    const auto options = fs::directory_options::skip_permission_denied;
    if (recursive) {
        // Folders that cannot be opened are skipped. Any other error ends the walk and keeps what
        // was found so far.
        for (fs::recursive_directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec))
            take(*it);
    } else {
        for (fs::directory_iterator it(folder, options, ec), end; !ec && it != end; it.increment(ec))
            take(*it);
    }
    // Sorting byte-wise makes the result independent of directory order.
    std::sort(found.begin(), found.end());
    return found;
}

int SourceList::addFiles(const std::vector<std::string>& paths, const std::function<void()>& between)
{
    const size_t n = paths.size();
    int added = 0;
    for (size_t step = 0; step < n; ++step) {
        // Second, third, ... last, then the first.
        const std::string& path = paths[step + 1 < n ? step + 1 : 0];
        if (step + 1 < n && between)
            between();
        if (!isReadableFile(path) || !isRegularFile(path))
            continue;
        std::string resolved = resolvedPathOf(path);
        // A path whose resolved form is already listed, from this call or an earlier one, is
        // skipped. This makes a link and its target appear only once.
        if (m_resolved.count(resolved))
            continue;
        m_resolved.insert(resolved);
        m_entries.push_back(listedFileOf(path, std::move(resolved)));
        ++added;
    }
    return added;
}

void SourceList::setChecked(int index, bool checked)
{
    // at() throws std::out_of_range for an index outside the list.
    m_entries.at(std::size_t(index)).checked = checked;
}

void SourceList::checkAll()
{
    for (ListedFile& f : m_entries)
        f.checked = true;
}

void SourceList::checkNone()
{
    for (ListedFile& f : m_entries)
        f.checked = false;
}

void SourceList::invertChecks()
{
    for (ListedFile& f : m_entries)
        f.checked = !f.checked;
}

void SourceList::checkWider()
{
    for (ListedFile& f : m_entries) {
        const ListedSize s = sizeFromText(f.sizeText);
        // A square counts as both wider and higher. Entries without a readable size are unticked.
        f.checked = s.width > 0 && s.height > 0 && s.width >= s.height;
    }
}

void SourceList::checkHigher()
{
    for (ListedFile& f : m_entries) {
        const ListedSize s = sizeFromText(f.sizeText);
        f.checked = s.width > 0 && s.height > 0 && s.height >= s.width;
    }
}

int SourceList::checkedCount() const
{
    return int(std::count_if(m_entries.begin(), m_entries.end(), [](const ListedFile& f) { return f.checked; }));
}

CheckSummary SourceList::checkSummary() const
{
    const int checked = checkedCount();
    if (checked == 0)
        return CheckSummary::none;
    // An empty list reports none, since its checked count is 0.
    return checked == size() ? CheckSummary::all : CheckSummary::mixed;
}

template <class ShouldRemove>
void SourceList::removeWhere(ShouldRemove shouldRemove,
                             const std::function<void(const std::string& path)>& removeFile)
{
    // Files are handed over last to first; the entries then go in one pass,
    // so removing thousands stays linear.
    std::vector<bool> doomed(m_entries.size(), false);
    // The loop counts down from the last index, so removeFile sees the paths last to first.
    for (size_t i = m_entries.size(); i-- > 0;) {
        if (!shouldRemove(m_entries[i]))
            continue;
        doomed[i] = true;
        if (removeFile)
            removeFile(m_entries[i].path());
    }
    size_t kept = 0;
    for (size_t i = 0; i < m_entries.size(); ++i) {
        if (doomed[i]) {
            // Dropping the resolved path lets the same file be added again later.
            m_resolved.erase(m_entries[i].resolvedPath);
            continue;
        }
        // Compacting in place keeps the survivors in their order.
        if (kept != i)
            m_entries[kept] = std::move(m_entries[i]);
        ++kept;
    }
    m_entries.resize(kept);
}

void SourceList::removeChecked(const std::function<void(const std::string& path)>& removeFile)
{
    removeWhere([](const ListedFile& f) { return f.checked; }, removeFile);
}

void SourceList::removeAll(const std::function<void(const std::string& path)>& removeFile)
{
    removeWhere([](const ListedFile&) { return true; }, removeFile);
}

int compareEntries(const ListedFile& a, const ListedFile& b, int column)
{
    switch (column) {
    case 0: {
        // Runs wcscoll on the lower-cased names, giving the same order that sortByColumn gets from
        // nameKey.
        const int r = std::wcscoll(lowerWide(a.fileName).c_str(), lowerWide(b.fileName).c_str());
        return r < 0 ? -1 : r > 0 ? 1 : 0;
    }
    case 1:
        // Size texts compare as text, so "1000x800" sorts before "640x480".
        return compareFolded(a.sizeText, b.sizeText);
    case 2:
        return compareFolded(a.folder, b.folder);
    default:
        return 0;
    }
}

void SourceList::sortByColumn(int column)
{
    if (column < 0 || column > 2)
        return;
    // Sorting the same column again flips the direction. A new column starts ascending.
    m_ascending = column == m_sortColumn ? !m_ascending : true;
    m_sortColumn = column;

    std::vector<size_t> order(m_entries.size());
    std::iota(order.begin(), order.end(), size_t(0));
    const bool ascending = m_ascending;
    if (column == 0) {
        // One collation key per name instead of two conversions per comparison.
        std::vector<std::wstring> keys;
        keys.reserve(m_entries.size());
        for (const ListedFile& f : m_entries)
            keys.push_back(nameKey(f.fileName));
        // stable_sort keeps entries with equal keys in their present order.
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            return ascending ? keys[a] < keys[b] : keys[b] < keys[a];
        });
    } else {
        std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
            const int r = compareEntries(m_entries[a], m_entries[b], column);
            return ascending ? r < 0 : r > 0;
        });
    }
    std::vector<ListedFile> sorted;
    sorted.reserve(m_entries.size());
    // Each index appears once in order, so every entry is moved exactly once.
    for (size_t i : order)
        sorted.push_back(std::move(m_entries[i]));
    m_entries = std::move(sorted);
}

std::vector<SourceEntry> SourceList::batchEntries() const
{
    std::vector<SourceEntry> out;
    out.reserve(m_entries.size());
    // The batch receives only folder, name and check mark. The size text and resolved path stay
    // with the list.
    for (const ListedFile& f : m_entries)
        out.push_back(SourceEntry{f.folder, f.fileName, f.checked});
    return out;
}

}  // namespace brimvale
