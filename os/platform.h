// Small facts about the running system that Linux and Windows give in different calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

namespace tess::platform {

// This process's number (the instance file records it).
int processId();
// n bytes from the system's random source; false when it fails.
bool systemRandom(void* buf, size_t n);
// The account's home folder from the system (Linux: the password database; Windows: USERPROFILE's
// source, the profile folder); "" when it cannot be learned.
std::string accountHome();
// Broken-down UTC time; false when t is out of range.
bool utcTime(std::time_t t, std::tm& out);
// The local time zone's offset from UTC in seconds at t (daylight saving included); false when unknown.
bool localOffset(std::time_t t, int32_t& seconds);
// A program of the Windows GUI subsystem has no standard output unless its starter gave it one: then
// it writes to the console of the program that started it, if any (what --version prints). Nothing on Linux.
void useParentConsole();
// Takes what the hard limit on open files allows, up to 65536 (Windows has no such small limit).
void raiseOpenFileLimit();

}  // namespace tess::platform
