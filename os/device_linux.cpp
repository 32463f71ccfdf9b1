/*
 * Answers every registry read with an empty string, ignoring the arguments.
 */
#include "os/device.h"

namespace tess {

std::string regString(RegRoot, const std::string&, const std::string&) { return ""; }

}  // namespace tess
