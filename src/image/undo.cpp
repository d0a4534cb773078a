// The undo list: full copies of earlier pictures, kept in temp files so that
// they cost no memory.
#include <algorithm>

#include "image/layers.h"
#include "image/image_ops.h"

namespace brimvale {

namespace {

// Appends `state`, first dropping the oldest states while `limit` or more are held.
template <class State>
void pushLimited(std::vector<std::unique_ptr<State>>& list, std::unique_ptr<State> state, int limit)
{
    while (!list.empty() && int(list.size()) >= limit)
        list.erase(list.begin());
    list.push_back(std::move(state));
}

}  // namespace

void ImageOps::saveUndo(const std::string& caption, UndoSource source)
{
    const Image* bmp = bitmap();
    if (!bmp || bmp->width() < 2 || bmp->height() < 2 || undoLimit <= 0)
        return;
    auto state = std::make_unique<UndoState>();
    state->picture.memoryThreshold = 0;   // always a temp file, alpha channel included
    state->picture.assign(*bmp);
    if (state->picture.empty())
        return;   // no room for the copy: nothing to record
    state->source = source;
    state->layer = m_holder ? m_holder->currentLayer() : -1;
    state->caption = caption;
    pushLimited(m_undo, std::move(state), undoLimit);
}

void ImageOps::undo(int index, bool redo)
{
    if (index < 0 || index >= int(m_undo.size()))
        return;
    const UndoState& state = *m_undo[m_undo.size() - 1 - size_t(index)];
    if (redo) {
        if (const Image* bmp = bitmap(); bmp && !bmp->empty()) {
            auto current = std::make_unique<UndoState>();
            current->picture.memoryThreshold = 0;
            current->picture.assign(*bmp);
            current->source = state.source;
            current->layer = m_holder ? m_holder->currentLayer() : -1;
            current->caption = state.caption;
            if (!current->picture.empty())
                pushLimited(m_redo, std::move(current), std::max(undoLimit, 1));
        }
    }
    if (state.source != UndoSource::image)
        return;   // selections, objects and layers have no picture to restore here
    Image* target = bitmap();
    if (m_holder && state.layer >= 0 && m_holder->layerCount() > 0)
        target = &m_holder->layer(std::min(state.layer, m_holder->layerCount() - 1)).bitmap;
    if (target)
        target->assign(state.picture);
}

std::string ImageOps::undoCaption(int index) const
{
    if (index < 0 || index >= int(m_undo.size()))
        return {};
    return m_undo[m_undo.size() - 1 - size_t(index)]->caption;
}

UndoSource ImageOps::undoSourceAt(int index) const
{
    if (index < 0 || index >= int(m_undo.size()))
        return UndoSource::unknown;
    return m_undo[m_undo.size() - 1 - size_t(index)]->source;
}

void ImageOps::undoDrop()
{
    if (!m_undo.empty())
        m_undo.pop_back();
}

void ImageOps::clearUndo()
{
    m_undo.clear();
    m_redo.clear();
}

}  // namespace brimvale
