// The patcher's run on the backend with test seams, as a process of its
// own, for tests that need the real process to end where a crash would:
//
//   patch_runner PATCH [DIR]
//
// runs the archive behind the patch executable PATCH on DIR (or on the
// current directory) exactly as the stub would, with the program path
// PATCH.  Read at the start:
//
//   VORN_CRASH_AT=N                   the process ends at once at the Nth
//                                     platform call, as in a power cut
//   VORN_FAULT=KIND:N[:persistent]    the Nth call of KIND fails (with
//                                     persistent, every later one too);
//                                     KIND: read write create open remove
//                                     rename set_time allocate
//
// A crash ends the process with status 137, which no run gives.
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/native_seams.h"
#include "run/entry.h"

namespace {

constexpr std::string_view kUsage =
    "usage: [VORN_CRASH_AT=N] [VORN_FAULT=KIND:N[:persistent]] patch_runner PATCH [DIR]\n";

struct KindName {
    std::string_view name;
    FaultKind kind;
};

constexpr KindName kKinds[] = {
    {"read", FAULT_READ},         {"write", FAULT_WRITE},       {"create", FAULT_CREATE},
    {"open", FAULT_OPEN},         {"remove", FAULT_REMOVE},     {"rename", FAULT_RENAME},
    {"set_time", FAULT_SET_TIME}, {"allocate", FAULT_ALLOCATE},
};

// A call number: a decimal count from 1.
std::optional<unsigned> call_number(std::string_view text)
{
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != text.npos)
        return std::nullopt;
    const unsigned n = static_cast<unsigned>(std::stoul(std::string(text)));
    return n > 0 ? std::optional<unsigned>(n) : std::nullopt;
}

bool set_crash(const char* value)
{
    const std::optional<unsigned> n = call_number(value);
    if (n)
        set_crash_at(*n);
    return n.has_value();
}

bool set_fault_from(std::string_view value)
{
    const std::size_t first = value.find(':');
    if (first == value.npos)
        return false;
    const std::string_view name = value.substr(0, first);
    std::string_view rest = value.substr(first + 1);
    bool persistent = false;
    if (const std::size_t second = rest.find(':'); second != rest.npos) {
        if (rest.substr(second + 1) != "persistent")
            return false;
        persistent = true;
        rest = rest.substr(0, second);
    }
    const std::optional<unsigned> n = call_number(rest);
    for (const KindName& k : kKinds) {
        if (k.name == name && n) {
            set_fault(k.kind, *n, persistent ? 1 : 0);
            return true;
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    const char* crash = std::getenv("VORN_CRASH_AT");
    const char* fault = std::getenv("VORN_FAULT");
    if ((crash != nullptr && !set_crash(crash)) || (fault != nullptr && !set_fault_from(fault))) {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
    // The words after patch_runner are the patcher's: PATCH as word 0.
    return patcher_entry(argc - 1, argv + 1);
}
