// Standard output sent to /dev/null for a scope: the patcher and `vorn list`
// print every entry, and a fuzzer runs them thousands of times a second.
// CapturedStdout keeps it instead, for a check that reads what was printed.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vorn::fuzz {

class QuietStdout {
public:
    QuietStdout()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~QuietStdout()
    {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }
    QuietStdout(const QuietStdout&) = delete;
    QuietStdout& operator=(const QuietStdout&) = delete;

private:
    int saved_ = -1;
};

class CapturedStdout {
public:
    CapturedStdout()
    {
        std::fflush(stdout);
        saved_ = dup(STDOUT_FILENO);
        kept_ = memfd_create("captured-stdout", MFD_CLOEXEC);
        dup2(kept_, STDOUT_FILENO);
    }
    ~CapturedStdout()
    {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
        close(kept_);
    }
    CapturedStdout(const CapturedStdout&) = delete;
    CapturedStdout& operator=(const CapturedStdout&) = delete;

    // What was printed so far.
    std::string text() const
    {
        std::fflush(stdout);
        std::string printed;
        char chunk[4096];
        ssize_t got;
        for (off_t at = 0; (got = pread(kept_, chunk, sizeof chunk, at)) > 0; at += got)
            printed.append(chunk, static_cast<std::size_t>(got));
        return printed;
    }

private:
    int saved_ = -1;
    int kept_ = -1;
};

}  // namespace vorn::fuzz
