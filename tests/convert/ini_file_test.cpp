/*
 * Tests an INI reader and writer that holds sections and keys in memory, parses text, and writes
 * the text back with CRLF line ends. Names match without regard to case. Integers are read
 * strictly as signed 32-bit decimals, and booleans are read as integers. Writing replaces a key
 * where it stands or appends it to its section, keeping comments, unknown lines and other
 * sections. load and save move the text to and from a file, and save leaves only the target file
 * in the folder.
 */
#include "platform/ini_file.h"

#include <gtest/gtest.h>

#include "convert/temp_folder.h"

namespace brimvale::platform {
namespace {

TEST(IniFile, ReadsCrLfAndLfLinesAlike)
{
    IniFile ini;
    // The UTF-8 byte order mark before the first section is skipped. Spaces around a value are
    // trimmed, so " 2 " reads as 2.
    ini.parse("\xEF\xBB\xBF[A]\r\nx=1\r\ny = 2 \n\n[B]\nx=3");
    EXPECT_EQ(ini.readInteger("A", "x", -1), 1);
    EXPECT_EQ(ini.readInteger("A", "y", -1), 2);
    EXPECT_EQ(ini.readInteger("B", "x", -1), 3);   // last line without a line end
    EXPECT_EQ(ini.readString("A", "y", "?"), "2");
    EXPECT_FALSE(ini.hasKey("A", "z"));
    EXPECT_FALSE(ini.hasKey("C", "x"));
}

TEST(IniFile, NamesMatchWithoutLetterCase)
{
    IniFile ini;
    ini.parse("[convert]\nWIDTH=5\n");
    EXPECT_EQ(ini.readInteger("CONVERT", "Width", 0), 5);
    ini.writeInteger("Convert", "width", 6);
    // Both the section name and the key keep their stored case, "convert" and "WIDTH", when
    // rewritten under a differently-cased name. The output switches to CRLF.
    EXPECT_EQ(ini.text(), "[convert]\r\nWIDTH=6\r\n");
}

TEST(IniFile, IntegersAndBooleans)
{
    struct Case {
        const char* value;
        int integer;   // with fallback 77
        bool flag;     // with fallback true
    };
    // An integer needs one optional sign and decimal digits only, with surrounding spaces allowed.
    // Anything else falls back, as do values beyond the 32-bit range such as 2147483648. The
    // lowest value is written as -2147483647 - 1 because the literal 2147483648 does not fit an
    // int.
    const Case cases[] = {
        {"0", 0, false}, {"1", 1, true}, {"-7", -7, true}, {"+7", 7, true}, {" 42 ", 42, true},
        {"2147483647", 2147483647, true}, {"-2147483648", -2147483647 - 1, true},
        // not integers: the fallback
        {"", 77, true}, {"abc", 77, true}, {"1.5", 77, true}, {"12abc", 77, true},
        {"0x10", 77, true}, {"2147483648", 77, true}, {"+-3", 77, true}, {"- 3", 77, true},
        {"yes", 77, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        IniFile ini;
        ini.parse(std::string("[S]\nk=") + c.value + "\n");
        EXPECT_EQ(ini.readInteger("S", "k", 77), c.integer);
        // A boolean is true for any nonzero integer and false for 0. A non-integer such as "yes"
        // gives the fallback.
        EXPECT_EQ(ini.readBool("S", "k", true), c.flag);
    }
    IniFile ini;
    ini.parse("[S]\nk=abc\n");
    // This shows that the fallback, not some parse of "abc", decides the result.
    EXPECT_FALSE(ini.readBool("S", "k", false));
}

TEST(IniFile, WritesCrLfInTheOrderKeysWereWritten)
{
    IniFile ini;
    // Keys appear in the order they were first written. Rewriting b in place keeps it first, and
    // sections are separated by a blank line.
    ini.writeBool("S", "b", true);
    ini.writeInteger("S", "a", -1);
    ini.writeString("S", "c", "");
    ini.writeBool("S", "b", false);   // in place
    ini.writeString("T", "x", "y");
    EXPECT_EQ(ini.text(), "[S]\r\nb=0\r\na=-1\r\nc=\r\n\r\n[T]\r\nx=y\r\n");
    EXPECT_EQ(ini.keys("S"), (std::vector<std::string>{"b", "a", "c"}));
}

TEST(IniFile, RewritingKeepsWhatOthersWrote)
{
    IniFile ini;
    // The comment line, the [Other] section and the line "not a key" must survive rewriting.
    ini.parse("; comment\n[Other]\nkeep=me\n\n[S]\nb=1\nnot a key\na=2\n\n");
    ini.writeInteger("S", "a", 3);
    ini.writeInteger("S", "new", 4);
    // a is replaced where it stands. The new key goes after the last line of [S], before the
    // trailing blank line.
    EXPECT_EQ(ini.text(),
              "; comment\r\n[Other]\r\nkeep=me\r\n\r\n[S]\r\nb=1\r\nnot a key\r\na=3\r\nnew=4\r\n\r\n");
}

TEST(IniFile, TextValuesRoundTrip)
{
    // Values that would look like comments, sections, quoted text or edge spaces must read back
    // exactly as written. The writer therefore has to protect them.
    const std::string values[] = {
        "", "plain", "/home/u/图片/水印.png", "a=b=c", "  leading", "trailing  ", "\"quoted\"",
        "\"", "; not a comment", "[x]",
    };
    // Keys a, b, c and so on, one letter per value index.
    const auto key = [](size_t i) { return std::string(1, char('a' + i)); };
    IniFile ini;
    for (size_t i = 0; i < std::size(values); ++i)
        ini.writeString("S", key(i), values[i]);
    IniFile back;
    back.parse(ini.text());
    for (size_t i = 0; i < std::size(values); ++i)
        EXPECT_EQ(back.readString("S", key(i), "?"), values[i]) << i;

    // A line break would end the line: it is stored as a blank.
    ini.writeString("S", "lines", "a\r\nb");
    // Each of CR and LF becomes one space, so "a\r\nb" reads back as "a  b" with two spaces.
    back.parse(ini.text());
    EXPECT_EQ(back.readString("S", "lines", "?"), "a  b");
}

TEST(IniFile, SavesAndLoadsFiles)
{
    test::TempFolder dir;
    IniFile ini;
    // Loading a missing file fails and leaves the object empty.
    EXPECT_FALSE(ini.load(dir / "missing.ini"));
    EXPECT_TRUE(ini.empty());

    ini.writeInteger("S", "k", 9);
    // A saved file holds exactly the CRLF text. The directory scan below then finds only that one
    // file.
    ASSERT_TRUE(ini.save(dir / "a.ini"));
    EXPECT_EQ(test::readFile(dir / "a.ini"), "[S]\r\nk=9\r\n");
    // No temporary file left behind.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                            std::filesystem::directory_iterator()), 1);

    IniFile back;
    ASSERT_TRUE(back.load(dir / "a.ini"));
    EXPECT_EQ(back.readInteger("S", "k", 0), 9);

    // Saving into a folder that does not exist fails.
    EXPECT_FALSE(ini.save(dir / "no/such/folder/a.ini"));
}

}  // namespace
}  // namespace brimvale::platform
