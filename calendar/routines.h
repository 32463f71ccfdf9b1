// The routines. Until routines are built there are none and none runs.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace tess {

class Routines {
public:
    void Tick() {}
    std::vector<std::string> Running() const { return {}; }
};

inline std::unique_ptr<Routines> newRoutines() { return std::make_unique<Routines>(); }

}  // namespace tess
