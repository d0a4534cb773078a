#pragma once
// Initialisation files: "[section]" header lines followed by "key=value" lines.
// Section and key names match without regard to ASCII letter case; values are
// UTF-8 texts, trimmed of surrounding blanks. Lines we do not understand
// (comments, blank lines, text without "=") are kept as they are, so rewriting
// a file keeps what others put there. Written files end their lines in CR LF;
// CR LF and LF are both read.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale::platform {

class IniFile {
public:
    /// Reads `path`. A missing or unreadable file leaves the store empty (every
    /// key absent) and returns false.
    bool load(const std::string& path);
    /// Replaces the store by the parsed `text`.
    void parse(std::string_view text);
    /// The file's text, lines ended by CR LF.
    std::string text() const;
    /// Writes text() to `path` through a temporary file in the same folder, so a
    /// failed write leaves any earlier file intact. The folder must exist.
    bool save(const std::string& path) const;

    /// The value of the first `key` in the first `section` of that name; nullopt when absent.
    std::optional<std::string> value(std::string_view section, std::string_view key) const;
    bool hasKey(std::string_view section, std::string_view key) const { return value(section, key).has_value(); }

    /// The value read as a decimal integer (optional sign); `fallback` when the
    /// key is absent or its value is not an integer in int's range.
    int readInteger(std::string_view section, std::string_view key, int fallback) const;
    /// On when the value reads as a non-zero integer; `fallback` as for readInteger.
    bool readBool(std::string_view section, std::string_view key, bool fallback) const;
    std::string readString(std::string_view section, std::string_view key, std::string_view fallback) const;

    /// Sets the key in place when present, else appends it to its section (the
    /// section is appended when absent). A line break cannot be stored in a
    /// value: each one becomes a blank.
    void writeString(std::string_view section, std::string_view key, std::string_view value);
    void writeInteger(std::string_view section, std::string_view key, int value);
    /// "1" or "0".
    void writeBool(std::string_view section, std::string_view key, bool value);

    /// Keys of `section` in file order.
    std::vector<std::string> keys(std::string_view section) const;
    bool empty() const { return m_sections.empty(); }

private:
    struct Line {
        std::string key;     // empty for a kept raw line
        std::string value;   // the raw line itself for a kept line
    };
    struct Section {
        std::string name;
        bool hasHeader = true;   // false for lines before the first header
        std::vector<Line> lines;
    };

    const Section* findSection(std::string_view name) const;
    Section* findSection(std::string_view name);
    std::vector<Section> m_sections;
};

/// Parses a whole decimal integer with an optional sign; nullopt for anything else.
std::optional<int> parseInteger(std::string_view text);

}  // namespace brimvale::platform
