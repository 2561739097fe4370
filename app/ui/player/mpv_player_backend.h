#pragma once

#include "ui/player/video_player.h"

#include <memory>

namespace ondrel {

// The application's players: libmpv with its render API drawing into OpenGL widgets.
std::unique_ptr<PlayerBackend> makeMpvPlayerBackend();

} // namespace ondrel
