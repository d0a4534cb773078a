#pragma once
// The process-wide table of file formats: which extensions map to which file
// type id, and which types can be read and written. Built on first use in a
// fixed order (also the order of extension lookup) and only read afterwards;
// add or remove entries before other threads use it. Beside it, the built-in
// codecs: per type the reader, the writer, the names the writer produces and
// the page counter of multi-image formats.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

class InStream;
class OutStream;
class Image;
struct CodecParams;
struct ProgressRecord;

/// Stream reader: fills `params` and, unless `paramsOnly`, the picture.
using CodecReadFn = void (*)(InStream& in, Image& bmp, CodecParams& params, bool paramsOnly,
                           ProgressRecord& progress);
/// Stream writer.
using CodecWriteFn = void (*)(OutStream& out, Image& bmp, CodecParams& params, ProgressRecord& progress);

using ReadHook = std::function<void(InStream&, Image&, CodecParams&, bool, ProgressRecord&)>;
using WriteHook = std::function<void(OutStream&, Image&, CodecParams&, ProgressRecord&)>;
/// Content test of an added format: (stream at the start of the data, the entry's id).
using DetectHook = std::function<bool(InStream&, int fileType)>;

/// One registry entry.
struct FileFormatInfo {
    int fileType = 0;
    std::string description;
    std::string extensions;   // upper case, no dots, ";"-separated
    /// True for the entries built here; false for one added from outside.
    bool internal = false;
    /// For internal entries the built-in codec, present only when this build
    /// has it; for an added entry its own reader and writer.
    ReadHook readHook;
    WriteHook writeHook;
    /// Only added entries carry one; internal entries are found by the
    /// built-in content tests.
    DetectHook detectHook;
};

using FileFormatList = std::vector<std::unique_ptr<FileFormatInfo>>;

/// The registry, in lookup order. Entry pointers stay valid until removed.
const FileFormatList& fileFormatRegistry();
/// Appends an entry (an added format: set `internal` false).
void addFileFormat(FileFormatInfo info);
/// Removes (and frees) the first entry of `fileType`; false when there is none.
bool removeFileFormat(int fileType);
/// First entry of `fileType`, or nullptr.
const FileFormatInfo* findFileFormat(int fileType);
/// First entry one of whose extensions equals `extension` (one leading dot
/// allowed), ignoring letter case; nullptr for none or an empty extension.
const FileFormatInfo* findFileFormatByExtension(std::string_view extension);

/// Id of the entry of `extension`, or 0.
int fileTypeFromExtension(std::string_view extension);
/// True when the entry of the file name's extension exists and has a reader.
bool isReadableFile(const std::string& fileName);
/// The type the built-in writers give a file of `extension` (one leading dot
/// allowed, any letter case), whether or not this build has that writer; 0 for
/// a name they never write (".pix", ".xif": read only).
int builtinWriteType(std::string_view extension);
/// The writer of a file of `extension` in this build: a built-in writer's name
/// whose writer exists, or an added format's with a write hook (`added`);
/// fileType 0 and no writer when nothing writes it.
struct WriterChoice {
    int fileType = 0;
    WriteHook write;
    bool added = false;
};
WriterChoice writerForExtension(std::string_view extension);
/// The type a file of `extension` is written as by this build; 0 when nothing writes it.
int fileTypeForWriting(std::string_view extension);
/// True when this build can write a file of that name's extension.
bool isWritableFile(const std::string& fileName);
/// Number of extensions of the entry of `fileType` (0 without an entry).
int extensionCount(int fileType);
/// Extension number `n` (from 0) of the entry of `fileType`, upper case without
/// dot; empty when out of range.
std::string extensionOf(int fileType, int n);

/// The extension of a file name, without the dot ("png" for "a/b.png"): after
/// the last "." that follows the last "/"; empty when there is none. For
/// registry lookups. Not dottedExtension (convert/output_naming.h), which
/// keeps the dot for output names and messages.
std::string bareExtension(std::string_view fileName);
std::string toLowerAscii(std::string_view text);

/// The built-in reader and writer of a type, or nullptr when this build has none.
CodecReadFn builtinReader(int fileType);
CodecWriteFn builtinWriter(int fileType);
/// The reader of a type: the built-in one, else its registry entry's hook;
/// empty when there is neither.
ReadHook readerForType(int fileType);

/// Frames or pages of a multi-image file (ICO, CUR, GIF, DCX, TIFF), by its
/// extension; 0 when the file cannot be read or its format has no counter.
int imageCountOfFile(const std::string& fileName);

}  // namespace brimvale
