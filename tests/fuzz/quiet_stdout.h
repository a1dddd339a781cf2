// Standard output sent to /dev/null for a scope: the patcher and `vorn list`
// print every entry, and a fuzzer runs them thousands of times a second.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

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

}  // namespace vorn::fuzz
