#pragma once
// The layer and vector-object files: their signatures, which content
// detection tests byte by byte here, and the slot through which the code that
// owns layered views with objects (above this library) hands in their reader
// and writer.
#include <cstddef>
#include <cstdint>

#include "formats/registry.h"

namespace brimvale {

/// A layers block opens with these 13 characters (no terminator in the file).
constexpr char kLayersSignature[] = "PICTURELAYERS";
constexpr size_t kLayersSignatureSize = 13;
/// An objects block opens with "PCV" and a version character.
constexpr char kObjectsSignature[] = "PCV";
constexpr size_t kObjectsSignatureSize = 3;
constexpr uint8_t kObjectsNewestVersion = 'R';   // written; read: '1' .. 'R'
constexpr uint8_t kObjectsOldestVersion = '1';

/// Gives the registry entry of `fileType` (FileType::vectorObjects, layers or
/// layersAndObjects) its reader and writer; an empty hook leaves that side
/// without one. Loads, saves and parameter reads of the type then run them.
/// Call at start-up, before other threads use the registry. False for any
/// other type.
bool installViewFormat(int fileType, ReadHook read, WriteHook write);

}  // namespace brimvale
