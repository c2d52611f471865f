// The render-context family's per-thread last-error text, for engine code that reports a render
// failure from another thread to the thread its host reads it on. Internal to the engine.
#ifndef QV_RENDER_LAST_ERROR_H
#define QV_RENDER_LAST_ERROR_H

#include <string>

namespace qv::render {

// Replaces the calling thread's qv_last_error() text.
void setLastError(const std::string& text);

}  // namespace qv::render

#endif
