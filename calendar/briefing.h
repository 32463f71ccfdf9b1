// The daily briefing job. Until it is built it never falls due.
#pragma once

namespace tess {

class Briefing {
public:
    void Tick() {}
};

}  // namespace tess
