/*
 * Reads and writes INI settings while keeping the file's layout. parse() splits the text into
 * sections of lines, keeping comments, blank lines and unrecognised lines verbatim under an empty
 * key. text() writes them back in the same order with CRLF endings. Lookups match names without
 * regard to ASCII case and take the first match. Writes change a key in place or add it after the
 * section's last key, and save() goes through replaceFile.
 */
#include "platform/ini_file.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>
#include <utility>

#include "platform/app_paths.h"
#include "platform/file_replace.h"

namespace brimvale::platform {

namespace {

// The UTF-8 byte order mark, removed once from the start of the text.
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && isBlank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && isBlank(s.back()))
        s.remove_suffix(1);
    return s;
}

// Only ASCII letters are folded, so "Width" equals "WIDTH" while bytes above 127 must match
// exactly.
bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// A value that the reader would change (surrounding blanks, or one that is
// itself quoted) goes out in double quotes; the reader takes one pair off.
std::string encodeValue(std::string_view value)
{
    std::string v(value);
    for (char& c : v)
        if (c == '\r' || c == '\n')
            c = ' ';
    const bool quoted = v.size() >= 2 && v.front() == '"' && v.back() == '"';
    if (!v.empty() && (isBlank(v.front()) || isBlank(v.back()) || quoted))
        return '"' + v + '"';
    return v;
}

std::string decodeValue(std::string_view raw)
{
    std::string_view v = trim(raw);
    // Only one pair is removed: the stored "\"\"q\"\"" gives back "\"q\"".
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"')
        v = v.substr(1, v.size() - 2);
    return std::string(v);
}

}  // namespace

std::optional<int> parseInteger(std::string_view text)
{
    // from_chars takes no leading plus, so it is removed here; "+-5" is refused rather than read
    // as -5.
    if (!text.empty() && text.front() == '+') {
        text.remove_prefix(1);
        if (!text.empty() && text.front() == '-')
            return std::nullopt;
    }
    int v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    // The whole text must be a number: "12" gives 12, while "12px" or an out-of-range value gives
    // nullopt.
    if (ec != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return v;
}

bool IniFile::load(const std::string& path)
{
    m_sections.clear();
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    // Settings files are small; a runaway file is read only up to this size.
    constexpr std::streamoff kMaxBytes = 16 << 20;
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in)
        return false;
    std::string data(size_t(std::min(size, kMaxBytes)), '\0');
    in.read(data.data(), std::streamsize(data.size()));
    if (in.bad())
        return false;
    // gcount shrinks the string to what was actually read, should the file have shortened since
    // its size was taken.
    data.resize(size_t(in.gcount()));
    parse(data);
    return true;
}

void IniFile::parse(std::string_view text)
{
    m_sections.clear();
    if (text.starts_with(kByteOrderMark))
        text.remove_prefix(kByteOrderMark.size());
    while (!text.empty()) {
        const size_t eol = text.find('\n');
        std::string_view line = text.substr(0, eol);
        text = eol == std::string_view::npos ? std::string_view() : text.substr(eol + 1);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        const std::string_view t = trim(line);
        if (!t.empty() && t.front() == '[') {
            // Without a closing bracket, "[abc" is handled like any other line.
            const size_t close = t.find(']');
            if (close != std::string_view::npos) {
                m_sections.push_back({std::string(trim(t.substr(1, close - 1))), true, {}});
                continue;
            }
        }
        // Lines before the first header go into an unnamed section that findSection never returns
        // and text() writes without a header.
        if (m_sections.empty())
            m_sections.push_back({std::string(), false, {}});
        const size_t eq = t.find('=');
        const bool comment = !t.empty() && t.front() == ';';
        // Comments, lines without '=' and lines with an empty key are kept whole in value under an
        // empty key, so text() writes them back unchanged.
        if (eq == std::string_view::npos || comment || trim(t.substr(0, eq)).empty()) {
            m_sections.back().lines.push_back({std::string(), std::string(line)});
            continue;
        }
        m_sections.back().lines.push_back(
            {std::string(trim(t.substr(0, eq))), std::string(t.substr(eq + 1))});
    }
}

std::string IniFile::text() const
{
    std::string out;
    for (const Section& s : m_sections) {
        if (s.hasHeader)
            out += '[' + s.name + "]\r\n";
        for (const Line& l : s.lines) {
            if (l.key.empty())
                out += l.value;
            else
                out += l.key + '=' + l.value;
            out += "\r\n";
        }
    }
    // The reader drops one mark at the very start; content that itself begins
    // with those bytes gets a mark ahead of it, or the next read would eat them.
    if (out.starts_with(kByteOrderMark))
        out.insert(0, kByteOrderMark);
    return out;
}

bool IniFile::save(const std::string& path) const
{
    return replaceFile(path, text());
}

const IniFile::Section* IniFile::findSection(std::string_view name) const
{
    for (const Section& s : m_sections)
        if (s.hasHeader && sameName(s.name, name))
            return &s;
    return nullptr;
}

IniFile::Section* IniFile::findSection(std::string_view name)
{
    return const_cast<Section*>(std::as_const(*this).findSection(name));
}

std::optional<std::string> IniFile::value(std::string_view section, std::string_view key) const
{
    if (const Section* s = findSection(section))
        for (const Line& l : s->lines)
            if (!l.key.empty() && sameName(l.key, key))
                return decodeValue(l.value);
    return std::nullopt;
}

int IniFile::readInteger(std::string_view section, std::string_view key, int fallback) const
{
    const std::optional<std::string> v = value(section, key);
    if (!v)
        return fallback;
    return parseInteger(*v).value_or(fallback);
}

bool IniFile::readBool(std::string_view section, std::string_view key, bool fallback) const
{
    // Any non-zero integer reads as true; text that is not an integer gives the fallback.
    return readInteger(section, key, fallback ? 1 : 0) != 0;
}

std::string IniFile::readString(std::string_view section, std::string_view key,
                                std::string_view fallback) const
{
    return value(section, key).value_or(std::string(fallback));
}

void IniFile::writeString(std::string_view section, std::string_view key, std::string_view value)
{
    Section* s = findSection(section);
    if (!s) {
        // A blank line between sections, as hand-written files have it.
        if (!m_sections.empty()) {
            auto& prev = m_sections.back().lines;
            if (prev.empty() || !prev.back().key.empty() || !trim(prev.back().value).empty())
                prev.push_back({std::string(), std::string()});
        }
        m_sections.push_back({std::string(section), true, {}});
        s = &m_sections.back();
    }
    for (Line& l : s->lines) {
        // Only the first key with this name changes; later duplicates stay as they are.
        if (!l.key.empty() && sameName(l.key, key)) {
            l.value = encodeValue(value);
            return;
        }
    }
    // New keys go after the section's last key, ahead of trailing blank lines.
    auto at = s->lines.end();
    // For lines "a=1", "b=2", "" the new key goes between "b=2" and the blank line.
    while (at != s->lines.begin() && std::prev(at)->key.empty() && trim(std::prev(at)->value).empty())
        --at;
    s->lines.insert(at, {std::string(key), encodeValue(value)});
}

void IniFile::writeInteger(std::string_view section, std::string_view key, int value)
{
    writeString(section, key, std::to_string(value));
}

void IniFile::writeBool(std::string_view section, std::string_view key, bool value)
{
    writeString(section, key, value ? "1" : "0");
}

std::vector<std::string> IniFile::keys(std::string_view section) const
{
    std::vector<std::string> out;
    if (const Section* s = findSection(section))
        for (const Line& l : s->lines)
            if (!l.key.empty())
                out.push_back(l.key);
    return out;
}

}  // namespace brimvale::platform
