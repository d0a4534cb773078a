// Feeds arbitrary text to the initialisation-file parser. Whatever it reads
// must write out as a text that reads back the same, and a value stored with
// writeString must read back as stored (line breaks as blanks).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/ini_file.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The first byte picks a key, up to the first NUL is the file, after it the value.
    if (size == 0)
        return 0;
    static const char* const kKeys[] = {"Format", "ShuiYinFile", "key", "KEY", "a"};
    const char* key = kKeys[data[0] % std::size(kKeys)];
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    const size_t split = rest.find('\0');
    const std::string_view text = rest.substr(0, split);
    const std::string_view value = split == std::string_view::npos ? std::string_view() : rest.substr(split + 1);

    platform::IniFile ini;
    ini.parse(text);
    const std::string once = ini.text();
    platform::IniFile again;
    again.parse(once);
    if (again.text() != once)
        std::abort();
    for (const char* section : {"", "CONVERT", "convert"})
        for (const std::string& k : ini.keys(section)) {
            if (ini.value(section, k) != again.value(section, k))
                std::abort();
            ini.readInteger(section, k, 0);
        }

    ini.writeString("CONVERT", key, value);
    std::string expected(value);
    for (char& c : expected)
        if (c == '\r' || c == '\n')
            c = ' ';
    platform::IniFile written;
    written.parse(ini.text());
    if (ini.value("CONVERT", key) != expected || written.value("CONVERT", key) != expected)
        std::abort();
    return 0;
}
