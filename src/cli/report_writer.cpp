/*
 * Writes and reads back batch reports in JSON Lines. ReportWriter holds each file's result until
 * every earlier list position has been written, maps batch indexes to whole-list positions through
 * ReportContext, and ends with a summary line. mergeReports reads such reports with a small parser
 * for flat objects. It keys the file lines by list position, rejecting duplicates, and adds the
 * summaries together. jsonString escapes names so that invalid UTF-8 bytes survive.
 */
#include "cli/report_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <set>

namespace brimvale::cli {

namespace {

// Length of the valid UTF-8 sequence at s[i], 0 when there is none
// (overlong forms, surrogates and values past U+10FFFF are not valid).
size_t utf8Length(std::string_view s, size_t i)
{
    // left is the number of bytes from i to the end; cont checks it so a sequence cut off at the
    // end of the text counts as invalid.
    const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    const unsigned c = b(i);
    const size_t left = s.size() - i;
    auto cont = [&](size_t k) { return k < left && (b(i + k) & 0xC0) == 0x80; };
    if (c < 0x80)
        return 1;
    // 0xC0 and 0xC1 are excluded because they could only start overlong two-byte forms.
    if (c >= 0xC2 && c <= 0xDF)
        return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (!cont(1) || !cont(2))
            return 0;
        const unsigned c1 = b(i + 1);
        // E0 followed by a byte below A0 would be an overlong form, and ED followed by A0 or above
        // would encode a surrogate.
        if ((c == 0xE0 && c1 < 0xA0) || (c == 0xED && c1 >= 0xA0))
            return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (!cont(1) || !cont(2) || !cont(3))
            return 0;
        const unsigned c1 = b(i + 1);
        // F0 below 90 is overlong, and F4 at 90 or above goes past U+10FFFF.
        if ((c == 0xF0 && c1 < 0x90) || (c == 0xF4 && c1 >= 0x90))
            return 0;
        return 4;
    }
    return 0;
}

std::string number(int64_t v, bool known = true)
{
    // Unknown values are written as JSON null instead of a misleading 0.
    return known ? std::to_string(v) : "null";
}

std::string millis(double ms)
{
    char text[32];
    // NaN, infinities, zero and negative times all print as "0.000"; others print with three
    // decimals, for example 12.3456 as "12.346".
    std::snprintf(text, sizeof text, "%.3f", std::isfinite(ms) && ms > 0 ? ms : 0.0);
    return text;
}

const char* statusOf(const FileResult& r)
{
    return r.skipped ? "skipped" : r.ok ? "converted" : "failed";
}

// ---- reading reports back ----

// One line of a report: its values as JSON text, by key.
struct ReportLine {
    // Values are kept as raw JSON text, so strings keep their quotes and escapes; callers compare
    // with "\"file\"", not "file".
    std::map<std::string, std::string> values;
    std::string text(const std::string& key) const
    {
        const auto it = values.find(key);
        return it == values.end() ? std::string() : it->second;
    }
    std::optional<double> number(const std::string& key) const
    {
        const std::string v = text(key);
        double d = 0;
        // A quoted string fails here on its leading quote, and so does text with anything after
        // the number, such as "12x".
        const auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
        if (v.empty() || ec != std::errc() || end != v.data() + v.size())
            return std::nullopt;
        return d;
    }
};

void skipSpace(std::string_view s, size_t& i)
{
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r'))
        ++i;
}

// The string at s[i] (its quotes and escapes kept); false when it is not one.
bool scanString(std::string_view s, size_t& i)
{
    if (i >= s.size() || s[i] != '"')
        return false;
    for (++i; i < s.size(); ++i) {
        // A backslash skips the character after it, so an escaped quote does not end the string.
        // On success i is just past the closing quote.
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '"')
            return ++i, true;
    }
    return false;
}

// A flat object of strings, numbers, true, false and null: the lines these reports have.
std::optional<ReportLine> parseLine(std::string_view s)
{
    ReportLine line;
    size_t i = 0;
    skipSpace(s, i);
    if (i >= s.size() || s[i++] != '{')
        return std::nullopt;
    skipSpace(s, i);
    if (i < s.size() && s[i] == '}')
        return line;
    for (;;) {
        skipSpace(s, i);
        const size_t keyStart = i;
        if (!scanString(s, i))
            return std::nullopt;
        // The key is taken between its quotes, with any escapes left as they are.
        const std::string key(s.substr(keyStart + 1, i - keyStart - 2));
        skipSpace(s, i);
        if (i >= s.size() || s[i++] != ':')
            return std::nullopt;
        skipSpace(s, i);
        const size_t valueStart = i;
        if (i < s.size() && s[i] == '"') {
            if (!scanString(s, i))
                return std::nullopt;
        } else {
            // A bare value (number, true, false, null) runs up to a comma, a closing brace or a
            // space. Nested objects or arrays do not fit this and end up rejected.
            while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ' ')
                ++i;
            if (i == valueStart)
                return std::nullopt;
        }
        // If a key appears twice, the later value is kept.
        line.values[key] = std::string(s.substr(valueStart, i - valueStart));
        skipSpace(s, i);
        if (i < s.size() && s[i] == ',') {
            ++i;
            continue;
        }
        if (i < s.size() && s[i] == '}') {
            ++i;
            skipSpace(s, i);
            // Any text after the closing brace, apart from spaces, rejects the line.
            return i == s.size() ? std::optional<ReportLine>(line) : std::nullopt;
        }
        return std::nullopt;
    }
}

}  // namespace

std::string jsonString(std::string_view bytes)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out = "\"";
    out.reserve(bytes.size() + 2);
    for (size_t i = 0; i < bytes.size();) {
        const auto c = static_cast<unsigned char>(bytes[i]);
        const size_t n = utf8Length(bytes, i);
        // A byte that starts no valid sequence is written as a single escape and counted as one
        // byte, so the scan picks up again at the next byte.
        if (n == 0) {
            out += "\\udc";
            out += kHex[c >> 4];
            out += kHex[c & 15];
            ++i;
            continue;
        }
        // Multi-byte characters are copied unescaped; only single bytes reach the escape switch.
        if (n > 1) {
            out.append(bytes.substr(i, n));
            i += n;
            continue;
        }
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (c < 0x20 || c == 0x7f) {
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 15];
            } else {
                out += char(c);
            }
        }
        ++i;
    }
    out += '"';
    return out;
}

ReportWriter::ReportWriter(std::ostream& out, ReportContext context) : m_out(out), m_context(std::move(context)) {}

void ReportWriter::file(const FileResult& result)
{
    // Results are kept by batch index until the run before them is complete. Example: results
    // arriving as 2, 0, 1 hold 2 back, then write 0 (next is 1), then 1 and 2 (next is 3).
    m_waiting.emplace(result.index, result);
    // Entries not checked never come; the command line checks them all.
    while (!m_waiting.empty() && m_waiting.begin()->first <= m_next) {
        write(m_waiting.begin()->second);
        m_next = m_waiting.begin()->first + 1;
        m_waiting.erase(m_waiting.begin());
    }
    m_out.flush();
}

void ReportWriter::write(const FileResult& r)
{
    // A negative index is treated as 0 for the lookups. listIndex turns the batch index into the
    // whole-list position that mergeReports sorts by.
    const size_t k = size_t(std::max(r.index, 0));
    const int index = k < m_context.listIndex.size() ? m_context.listIndex[k] : r.index;
    const bool conflict = k < m_context.conflict.size() && m_context.conflict[k];
    // Input sizes are reported only when both were read. Output sizes are reported only for a file
    // that was actually written, not one that was skipped or failed.
    const bool read = r.widthIn > 0 && r.heightIn > 0;
    const bool written = r.ok && !r.skipped && r.widthOut > 0;
    m_out << "{\"type\":\"file\",\"index\":" << index << ",\"source\":" << jsonString(r.source)
          << ",\"output\":" << (r.output.empty() ? std::string("null") : jsonString(r.output)) << ",\"status\":\""
          << statusOf(r) << "\",\"reason\":" << jsonString(r.reason)
          << ",\"input_bytes\":" << number(r.inputBytes, r.inputBytes >= 0)
          << ",\"output_bytes\":" << number(r.outputBytes, r.ok && r.outputBytes >= 0)
          << ",\"width_in\":" << number(r.widthIn, read) << ",\"height_in\":" << number(r.heightIn, read)
          << ",\"width_out\":" << number(r.widthOut, written) << ",\"height_out\":" << number(r.heightOut, written)
          << ",\"ms\":" << millis(r.milliseconds) << ",\"conflict\":" << (conflict ? "true" : "false") << "}\n";
}

void ReportWriter::finish(const BatchSummary& summary, int entries)
{
    // After a cancel or a kill, some positions never finish, so held lines are written in index
    // order with the gaps left in.
    for (const auto& [index, result] : m_waiting)
        write(result);
    m_waiting.clear();
    int64_t in = 0, out = 0;
    int conflicts = 0;
    for (const FileResult& r : summary.results) {
        // Byte totals count only converted files, so skipped and failed ones do not inflate them.
        if (r.ok && !r.skipped) {
            in += std::max<int64_t>(r.inputBytes, 0);
            out += std::max<int64_t>(r.outputBytes, 0);
        }
        const size_t k = size_t(std::max(r.index, 0));
        conflicts += k < m_context.conflict.size() && m_context.conflict[k];
    }
    const int converted = summary.converted(), skipped = summary.skipped(), failed = summary.failed();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - m_start).count();
    m_out << "{\"type\":\"summary\",\"files\":" << entries << ",\"converted\":" << converted
          << ",\"skipped\":" << skipped << ",\"failed\":" << failed
          << ",\"not_started\":" << std::max(0, entries - converted - skipped - failed)
          << ",\"conflicts\":" << conflicts << ",\"cancelled\":" << (summary.cancelled ? "true" : "false")
          << ",\"input_bytes\":" << in << ",\"output_bytes\":" << out << ",\"ms\":" << millis(ms)
          << ",\"shard\":" << (m_context.shard.empty() ? std::string("null") : jsonString(m_context.shard))
          << ",\"list_size\":" << (m_context.listSize > 0 ? m_context.listSize : entries) << ",\"reports\":1}\n";
    m_out.flush();
}

std::string mergeReports(const std::vector<std::string>& files, std::ostream& out)
{
    // A std::map keyed by list position puts the merged lines in list order, whatever order the
    // inputs come in.
    std::map<int64_t, std::string> lines;   // by list position
    int64_t counts[6] = {};                 // files, converted, skipped, failed, not_started, conflicts
    static const char* const kCounts[] = {"files", "converted", "skipped", "failed", "not_started", "conflicts"};
    int64_t inBytes = 0, outBytes = 0, listSize = 0, reports = 0;
    double ms = 0;
    bool cancelled = false;
    for (const std::string& name : files) {
        std::ifstream file;
        // The name "-" reads standard input instead of a file.
        std::istream* in = &std::cin;
        if (name != "-") {
            file.open(name, std::ios::binary);
            if (!file)
                return name + ": cannot open it";
            in = &file;
        }
        std::string text;
        int number = 0;
        bool summarised = false;
        while (std::getline(*in, text)) {
            ++number;
            const std::string where = name + " line " + std::to_string(number) + ": ";
            // Blank lines and lone "\r" (left by CRLF endings) are skipped, but they still count
            // toward the line numbers in errors.
            if (text.empty() || text == "\r")
                continue;
            const std::optional<ReportLine> line = parseLine(text);
            if (!line)
                return where + "not a report line";
            if (summarised)
                return where + "a line after the summary";
            const std::string type = line->text("type");
            if (type == "\"file\"") {
                const std::optional<double> index = line->number("index");
                // The position must be a whole, non-negative number. Example: 3.5 or -1 is
                // rejected.
                if (!index || *index < 0 || *index != std::floor(*index))
                    return where + "no list position (\"index\")";
                // The line's original text is kept word for word, so file lines pass through the
                // merge unchanged.
                if (!lines.emplace(int64_t(*index), text).second)
                    return where + "list position " + std::to_string(int64_t(*index)) +
                           " is in two reports (a slice merged twice?)";
                continue;
            }
            if (type != "\"summary\"")
                return where + "neither a file nor a summary";
            summarised = true;
            for (size_t c = 0; c < 6; ++c) {
                const std::optional<double> v = line->number(kCounts[c]);
                if (!v)
                    return where + "the summary has no \"" + kCounts[c] + "\"";
                // Each count is added across the summaries. The loop stops at the first summary
                // missing a count.
                counts[c] += int64_t(*v);
            }
            inBytes += int64_t(line->number("input_bytes").value_or(0));
            outBytes += int64_t(line->number("output_bytes").value_or(0));
            // list_size and ms take the largest value, not the sum, so the merged time is that of
            // the longest slice.
            listSize = std::max(listSize, int64_t(line->number("list_size").value_or(0)));
            // A summary with no "reports" counts as one, so merging reports that were already
            // merged still counts every slice.
            reports += int64_t(line->number("reports").value_or(1));
            ms = std::max(ms, line->number("ms").value_or(0));
            cancelled = cancelled || line->text("cancelled") == "true";
        }
        // An input that was cut off before its summary rejects the whole merge.
        if (!summarised)
            return name + ": no summary line (the run did not finish)";
    }
    for (const auto& [index, text] : lines)
        out << text << '\n';
    out << "{\"type\":\"summary\"";
    for (size_t c = 0; c < 6; ++c)
        out << ",\"" << kCounts[c] << "\":" << counts[c];
    out << ",\"cancelled\":" << (cancelled ? "true" : "false") << ",\"input_bytes\":" << inBytes
        << ",\"output_bytes\":" << outBytes << ",\"ms\":" << millis(ms) << ",\"shard\":null,\"list_size\":" << listSize
        << ",\"reports\":" << reports << "}\n";
    out.flush();
    return std::string();
}

}  // namespace brimvale::cli
