// The sampler's progress report, written straight to file descriptor 1.
#ifndef QUORVANE_SAMPLER_PROGRESS_H
#define QUORVANE_SAMPLER_PROGRESS_H

namespace qv {

// Writes the two-line report for the value v (" %11d iterations remaining\r\n",
// then "  \r\n").  Failures to write are ignored.
void progress_report(int v);

// Writes out whatever the regular-file buffer still holds.
void progress_flush();

// Switches descriptors 1 and 2 to untranslated (binary) output where the
// platform distinguishes text and binary mode.
void progress_binary_mode();

}  // namespace qv

#endif
