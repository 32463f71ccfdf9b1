// One fuzz target per parser of outside input. Each target source defines fuzzOne, which takes the
// whole input; driver.cpp hands it to whichever driver runs it (AFL++ here, libFuzzer's entry name).
// A finding ends the process: ASan, UBSan, or fuzzCheck on a promise the parser's header makes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

int fuzzOne(const uint8_t* data, size_t size);

inline std::string_view fuzzText(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Prints what broke and aborts, so the driver keeps the input as a crash.
void fuzzCheck(bool ok, const char* what);

// A folder of this process's own under $TMPDIR, made on first use; run.sh removes it.
const std::string& fuzzFolder();
// Writes bytes to a file in fuzzFolder() and returns its path; the same name is reused each call.
std::string fuzzFile(std::string_view name, std::string_view bytes);

// The bytes of a document reader's file. A first byte with the low bit clear: the rest as it is,
// so the ZIP reader itself is fuzzed. Set: the rest split at NUL bytes into the parts named, in
// order, packed as a valid ZIP, so the mutations reach the XML instead of failing the checksums.
std::string fuzzPackage(std::string_view input, const std::vector<std::string>& partNames);
