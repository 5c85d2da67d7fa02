// The uploads still queued at interpreter exit are delivered before the
// interpreter goes away.
#pragma once

#include <memory>

#include "recording/uploader.hpp"

namespace korvane::recording {

// Registers a live pool: at interpreter exit every frame reserved on it so far
// is waited for (interruptibly), then the images handed back are released.
void flush_at_exit(const std::shared_ptr<Uploader>& pool);

}  // namespace korvane::recording
