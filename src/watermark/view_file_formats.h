#pragma once
// Readers and writers that let the converter treat the layer and object files
// (".pcv", ".lyr", ".all") as pictures. They need the text layer, which sits
// above the format registry, so they are handed to it from here.

namespace brimvale {

/// Installs the hooks of the "Vectorial objects", "Layers" and "Layers and
/// objects" registry entries. Call once at start-up, before other threads
/// use the registry; calling again changes nothing.
///
/// As pictures: a layers file reads as its layers merged; a layers-and-objects
/// file as its layers merged with its text objects drawn in; an objects file
/// as its text objects drawn on white, the picture reaching to the right and
/// bottom edge of the farthest object. A picture is written as a layers file
/// (or a layers-and-objects file without objects) of one layer. No picture is
/// written as an objects file: it has nowhere to keep the pixels.
void registerViewFileFormats();

}  // namespace brimvale
