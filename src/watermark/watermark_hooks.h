#pragma once
// The frame and watermark steps of the batch: what is read once per batch and
// what is laid on each picture.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "convert/batch_engine.h"
#include "watermark/frame_list.h"
#include "watermark/image_watermark.h"

namespace brimvale {

class TextLayer;

class WatermarkHooks : public PipelineHooks {
public:
    /// With the frame list of the settings folder and the program's frames.
    WatermarkHooks();
    explicit WatermarkHooks(FrameList frames);
    ~WatermarkHooks() override;

    FrameList& frames() { return m_frames; }
    const FrameList& frames() const { return m_frames; }
    /// The text watermark template read at the start of a batch; empty means
    /// "Wobj.w" of the settings folder (or the program's).
    void setTemplateFile(std::string path) { m_templateFile = std::move(path); }

    /// Reads the picture of the selected frame entry; false (no frame for the
    /// batch) when the entry's file is missing or cannot be read.
    bool prepareFrame(const ConvertSettings& settings) override;
    /// Image kind when the watermark file can be read, text kind when the
    /// template loads, otherwise none. The placement is fixed here too.
    WatermarkKind prepareWatermark(const ConvertSettings& settings) override;
    void applyFrame(LayeredPicture& work, bool merge) override;
    void applyImageWatermark(LayeredPicture& work, const std::string& file, bool merge) override;
    void applyTextWatermark(LayeredPicture& work) override;

private:
    FrameList m_frames;
    std::string m_templateFile;
    WatermarkPlacement m_placement;

    // The frame as read, and copies the workers stretch and restore.
    std::mutex m_frameMutex;
    Image m_frame;
    std::vector<std::unique_ptr<Image>> m_spareFrames;
    // Read once per batch and only read afterwards.
    std::mutex m_sharedMutex;
    std::string m_watermarkFile;
    Image m_watermark;
    std::unique_ptr<TextLayer> m_template;
};

}  // namespace brimvale
