// What the PDF helper asks of the system, per platform: its own limits, its standard streams, and a
// file opened the way the program opens user files.
#pragma once

#include <poppler/cpp/poppler-document.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace pdfsys {

// Before poppler sees a byte: memory, CPU time (30 s, or per file in batch mode) and no crash dumps.
// Linux: rlimits. Windows: a job object around the helper itself, with the same memory and CPU limits.
void limitProcess(bool batched);
// Batch mode: the next file gets the CPU time one process of its own would get.
void freshCpuBudget();

// Standard output, when it is a pipe, made to hold a whole answer of a book-length PDF where the
// system allows (Linux: 1 MiB), so that the caller takes it in one wake-up rather than one per 64 KiB.
void roomyOutput();

// Standard input and output, unbuffered and binary. readIn gives -1 on error, 0 at the end.
long readIn(char* buf, size_t n);
bool writeOut(const char* p, size_t n);

// A document opened without following a final link; only a regular file is read. Poppler then reads
// it through the open file, not the name.
struct Loaded {
    std::unique_ptr<poppler::document> doc;
    ~Loaded();
    int fd = -1;              // Linux: the open file poppler reads by its /proc name
    std::vector<char> bytes;  // Windows: the file's bytes, read through the handle
};
// False when the file is refused (not there, a link, not a regular file, or poppler does not accept it).
bool load(const std::string& path, Loaded& out);

}  // namespace pdfsys
