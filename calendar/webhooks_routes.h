// The webhook routes: "/api/hooks" (list, add or change, delete) and "/api/hooks/run".
#pragma once

#include "calendar/webhooks.h"
#include "net/server.h"

namespace tess {

// Registers both routes on mux; the handlers keep a reference to hooks.
void hookRoutes(Automations& hooks, Routes& mux);

}  // namespace tess
