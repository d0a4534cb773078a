#pragma once
// The turn or the resize run while the source is decoded: rows go from the
// reader straight into the step, so the picture as read is never whole in
// memory (a 12 MP photo halved holds its 9 MB result and a few rows, not
// 36 MB more; turned, it holds the turned picture only).
#include <memory>

#include "image/row_sink.h"

namespace brimvale {

class Image;
struct ConvertSettings;

enum class StreamedStep { none, rotation, resize };

struct StreamedRead {
    std::unique_ptr<RowSink> sink;   // null: the file is read whole
    StreamedStep step = StreamedStep::none;
};

/// The step that can take this file's rows as they are read, making its
/// result in `dest`: the rotation when one is set, else the resize. None when
/// an earlier step needs the picture as read (icon keying, a colour mode that
/// changes pixels) or the resize filter is not a two-pass kernel. The sink
/// itself declines all but 24-bit rows; ImageFile::streamedRows() tells.
StreamedRead streamedStepFor(const ConvertSettings& s, int targetType, Image& dest);

}  // namespace brimvale
