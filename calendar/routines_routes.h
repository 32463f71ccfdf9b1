// The window's routine routes: list, create, change and delete; and run one now.
#pragma once

#include "calendar/routines.h"
#include "net/server.h"

namespace tess {

// Registers "/api/routines" (any method) and "/api/routines/run" (POST only).
void routineRoutes(Routines& routines, Routes& mux);

}  // namespace tess
