#include "web/browser.h"

namespace tess {

// No registry here, and findBrowser already knows the program folders and the browsers on PATH.
std::string browserLookup() { return ""; }

}  // namespace tess
