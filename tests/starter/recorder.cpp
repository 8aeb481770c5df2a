// Test stand-in for the bundle's interpreter and for the alert tool. It
// writes what it was started with to the file named by the environment
// variable RECORD_FILE_VARIABLE, after sleeping for SLEEP_MS_VARIABLE
// milliseconds if that is set, and exits with RECORDER_EXIT_CODE.
//
// The record is a sequence of sections "name\0count\0item\0...item\0":
// argv, env (in order), cwd, pid, and stdio (one of "null" or "other" for
// each of descriptors 0, 1 and 2). It is written to a temporary name and
// renamed, so a reader sees it whole or not at all.

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace {

void section(std::string& out, const char* name, const std::vector<std::string>& items) {
    out += name;
    out += '\0';
    out += std::to_string(items.size());
    out += '\0';
    for (const std::string& item : items) {
        out += item;
        out += '\0';
    }
}

std::string describe(int fd) {
    struct stat null {}, actual {};
    if (::stat("/dev/null", &null) != 0 || ::fstat(fd, &actual) != 0) return "other";
    const bool same = S_ISCHR(actual.st_mode) && actual.st_rdev == null.st_rdev;
    return same ? "null" : "other";
}

}  // namespace

int main(int argc, char* argv[]) {
    const char* sleepMs = std::getenv(SLEEP_MS_VARIABLE);
    if (sleepMs != nullptr) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(sleepMs)));
    }
    const char* target = std::getenv(RECORD_FILE_VARIABLE);
    if (target == nullptr) return RECORDER_EXIT_CODE;

    std::string out;
    section(out, "argv", std::vector<std::string>(argv, argv + argc));
    std::vector<std::string> env;
    for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
    section(out, "env", env);
    char* cwd = ::getcwd(nullptr, 0);
    section(out, "cwd", {cwd != nullptr ? cwd : ""});
    std::free(cwd);
    section(out, "pid", {std::to_string(::getpid())});
    section(out, "stdio", {describe(0), describe(1), describe(2)});

    const std::string temporary = std::string(target) + ".partial";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) return 90;
    const bool written = std::fwrite(out.data(), 1, out.size(), file) == out.size();
    if (std::fclose(file) != 0 || !written) return 91;
    if (std::rename(temporary.c_str(), target) != 0) return 92;
    return RECORDER_EXIT_CODE;
}
