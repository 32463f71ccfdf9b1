// The window's meeting routes: the list, one meeting, rename, delete, start, audio, stop, minutes.
#pragma once

#include "calendar/meetings.h"
#include "net/server.h"

namespace tess {

// The most one piece of audio may carry: 32 s of 16 kHz 16-bit mono sound.
inline constexpr size_t kAudioPieceLimit = 1024000;

// Registers "/api/meetings" and "/api/meeting" (any method), then "/api/meeting/rename",
// "/api/meetings/start", "/api/meetings/audio", "/api/meetings/stop" and "/api/meeting/summarise" (POST only).
void meetingRoutes(Meetings& meetings, Routes& mux);

// The decimal "at" of an audio piece; 0 when missing or unreadable.
int64_t audioOffset(std::string_view text);

}  // namespace tess
