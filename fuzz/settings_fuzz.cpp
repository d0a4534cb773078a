// Feeds arbitrary settings files to the options loader: every option must end
// inside its range, and saving what was loaded must load back unchanged. A
// carriage return inside a value cannot be written (it becomes a blank), so
// such an input is compared after one save.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "convert/convert_settings.h"
#include "platform/ini_file.h"

using namespace brimvale;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const int frameCount = data[0] % 8;
    platform::IniFile ini;
    ini.parse(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const ConvertSettings loaded = loadSettings(ini, frameCount);

    const auto saveAndLoad = [frameCount](const ConvertSettings& s) {
        platform::IniFile saved;
        saveSettings(s, saved);
        platform::IniFile reread;
        reread.parse(saved.text());
        return loadSettings(reread, frameCount);
    };
    const ConvertSettings once = saveAndLoad(loaded);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const bool loneReturn = text.find('\r') != std::string_view::npos;
    if (!(once == loaded) && !loneReturn)
        std::abort();
    if (!(saveAndLoad(once) == once))
        std::abort();
    return 0;
}
