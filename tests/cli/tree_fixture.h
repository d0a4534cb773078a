#pragma once
// Picture trees for the batch tests: pictures with distinct pixels
// (test_pictures.h), a whole folder read back as relative path -> bytes, and
// reports read back.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "convert/temp_folder.h"
#include "convert/test_pictures.h"

namespace brimvale::test {

/// Every file under `root` (hidden ones too) by its path under it, with its bytes.
inline std::map<std::string, std::string> treeFiles(const std::string& root)
{
    std::map<std::string, std::string> files;
    namespace fs = std::filesystem;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file())
            files[fs::relative(it->path(), root).string()] = readFile(it->path().string());
    return files;
}

inline std::vector<std::string> lines(const std::string& text)
{
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        out.push_back(line);
    return out;
}

/// A report with its timings taken out, for comparing two runs.
inline std::string withoutTimes(const std::string& report)
{
    static const std::regex kMs("\"ms\":[0-9.]+");
    return std::regex_replace(report, kMs, "\"ms\":0");
}

/// The value of "key" in a report line as JSON text ("converted" with its quotes, 12, null).
inline std::string field(const std::string& line, const std::string& key)
{
    const std::string tag = "\"" + key + "\":";
    const size_t at = line.find(tag);
    if (at == std::string::npos)
        return {};
    size_t i = at + tag.size(), end = i;
    if (line[i] == '"') {
        for (end = i + 1; end < line.size() && line[end] != '"'; ++end)
            if (line[end] == '\\')
                ++end;
        ++end;
    } else {
        end = line.find_first_of(",}", i);
    }
    return line.substr(i, end - i);
}

/// How many lines of the report have "status":"<status>".
inline int countStatus(const std::string& report, const std::string& status)
{
    int n = 0;
    for (const std::string& l : lines(report))
        n += field(l, "status") == "\"" + status + "\"";
    return n;
}

}  // namespace brimvale::test
