// The sampler's progress report.
//
// A report for the value v is two lines of ASCII, each ended by CR LF:
//   " " + v right-justified in 11 characters + " iterations remaining" CR LF
//   "  " CR LF
// The bytes go straight to descriptor 1.  To a console or a pipe every line is
// handed over in one write() as soon as it is complete; to a regular file the
// lines gather in an 8192-byte buffer that is written out when the next line
// no longer fits, and when the library is unloaded or the process exits.
// Before each line the C library's stdout stream is flushed, so that output
// printed earlier through it comes first.  Each line is produced under one
// process-wide lock.  Write errors are ignored.
#include "sampler/progress.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

namespace qv {
namespace {

constexpr std::size_t kFileBufferSize = 8192;

// Writes all n bytes to descriptor 1, resuming after partial writes and
// interruptions; gives up silently on any other error.
void write_all(const char *p, std::size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(1, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
}

bool stdout_is_regular_file() {
    struct stat st;
    return ::fstat(1, &st) == 0 && S_ISREG(st.st_mode);
}

class ReportChannel {
public:
    ~ReportChannel() { flush(); }

    void line(const char *text, std::size_t n) {
        std::fflush(stdout);
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stdout_is_regular_file()) {
            flush_locked();
            write_all(text, n);
            return;
        }
        if (used_ + n > kFileBufferSize) flush_locked();
        if (n > kFileBufferSize) {
            write_all(text, n);
            return;
        }
        std::memcpy(buffer_ + used_, text, n);
        used_ += n;
    }

    void flush() {
        std::lock_guard<std::mutex> lock(mutex_);
        flush_locked();
    }

private:
    void flush_locked() {
        if (used_ > 0) write_all(buffer_, used_);
        used_ = 0;
    }

    std::mutex mutex_;
    char buffer_[kFileBufferSize];
    std::size_t used_ = 0;
};

ReportChannel &channel() {
    // Destroyed at process exit, or when the shared object is unloaded; its
    // destructor writes out what the file buffer still holds.
    static ReportChannel ch;
    return ch;
}

}  // namespace

void progress_report(int v) {
    char first[48];
    const int n = std::snprintf(first, sizeof first, " %11d iterations remaining\r\n", v);
    if (n > 0) channel().line(first, static_cast<std::size_t>(n));
    channel().line("  \r\n", 4);
}

void progress_flush() { channel().flush(); }

void progress_binary_mode() {
#if defined(_WIN32)
    _setmode(1, _O_BINARY);
    _setmode(2, _O_BINARY);
#endif
}

}  // namespace qv
