#pragma once
// File type from content: a fixed sequence of tests on the first bytes.
#include <string>

namespace brimvale {

class InStream;

/// The file type id the data at the stream's position looks like, 0 when no
/// test matches or a test fails. The stream position is restored. Sizes are
/// those of the whole stream, offsets count from the position at entry.
int detectStreamType(InStream& in);

/// File type of a file by content and extension. 0 for an empty name, a
/// missing file, a folder or an unreadable file. With `verifyExtension` a
/// content that disagrees with the extension's entry gives 0, except that
/// icon and cursor contents take the extension's id; a name the registry does
/// not know (or none) takes the content when its signature is certain (PNG,
/// GIF, JPEG at the start, TIFF, BMP, PNM, JPEG 2000, PSD, DCX). WBMP, which
/// has no signature, is recognised only under its own extension.
int detectFileType(const std::string& fileName, bool verifyExtension);

}  // namespace brimvale
