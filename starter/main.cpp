// The bundle's main executable: finds the bundle from its own path, checks
// that the Python runtime and the program files are there, and replaces
// itself with the bundle's interpreter running velder_desktop. Any failure is
// reported on standard error and in a critical alert, then ends the program.

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#ifdef __APPLE__
#include <mach-o/dyld.h>
#else
#include <sys/auxv.h>
#endif

#include "launch.hpp"
#include "starter_config.hpp"  // STARTER_DOWNLOAD_URL, STARTER_ALERT_TOOL

extern char** environ;

#define STARTER_PRODUCT_NAME "Corvane Velder"

namespace {

constexpr const char* kProductName = STARTER_PRODUCT_NAME;
constexpr const char* kAlertTool = STARTER_ALERT_TOOL;
constexpr const char* kAlertScript =
    "on run argv\n"
    "display alert (item 1 of argv) message (item 2 of argv) as critical\n"
    "end run";

// Every way the starter can fail: one message and one exit code per step.
// The two templates take the product name for the first %s and a path for the
// second.
struct Failure {
    int exitCode;
    std::string_view message;
};

constexpr Failure kLocationUnknown{
    101, STARTER_PRODUCT_NAME " could not work out where it is installed: "};
constexpr Failure kRuntimeMissing{
    102, "%s cannot start, because its Python runtime is missing (%s). "
         "Download it again from " STARTER_DOWNLOAD_URL "."};
constexpr Failure kProgramFilesMissing{
    102, "%s cannot start, because its program files are missing (%s). "
         "Download it again from " STARTER_DOWNLOAD_URL "."};
constexpr Failure kCannotOpenProgramFiles{
    102, STARTER_PRODUCT_NAME " cannot open its program files: "};
constexpr Failure kCannotStartRuntime{
    101, STARTER_PRODUCT_NAME " could not start its runtime: "};

constexpr const char* kNoExecutablePath = "cannot find executable path";

// Writes the whole text to a file descriptor; errors are not reported.
void writeAll(int fd, std::string_view text) {
    while (!text.empty()) {
        const ssize_t written = ::write(fd, text.data(), text.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return;
        text.remove_prefix(static_cast<std::size_t>(written));
    }
}

// Shows the message in a critical alert and waits until the user dismisses
// it. Whether the tool could be started, and how it ended, does not matter.
void showAlert(const std::string& message) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        if (posix_spawn_file_actions_addopen(&actions, fd, "/dev/null",
                                             fd == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                             0) != 0) {
            posix_spawn_file_actions_destroy(&actions);
            return;
        }
    }
    // The product name and the message travel as arguments of the script,
    // never inside its text, so nothing in them can be read as script code.
    const char* const argv[] = {kAlertTool, "-e", kAlertScript, kProductName, message.c_str(),
                                nullptr};
    pid_t child = 0;
    // The tool gets the environment the starter was started with.
    if (posix_spawn(&child, kAlertTool, &actions, nullptr, const_cast<char* const*>(argv),
                    environ) == 0) {
        int status = 0;
        while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }
    posix_spawn_file_actions_destroy(&actions);
}

// Writes the message line to standard error. A reader that has gone away
// must not end the process by SIGPIPE before the alert and the exit code, so
// the signal is ignored for the write and its handling restored after it,
// before the alert tool inherits it.
void reportOnStandardError(const std::string& message) {
    struct sigaction ignore {};
    struct sigaction saved {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    const bool ignoring = ::sigaction(SIGPIPE, &ignore, &saved) == 0;
    writeAll(STDERR_FILENO, message + "\n");
    if (ignoring) ::sigaction(SIGPIPE, &saved, nullptr);
}

// Reports a failure on standard error and in an alert, then exits.
[[noreturn]] void fail(int exitCode, const std::string& message) {
    reportOnStandardError(message);
    showAlert(message);
    std::_Exit(exitCode);
}

[[noreturn]] void fail(const Failure& failure, std::string_view detail) {
    fail(failure.exitCode, std::string(failure.message) + std::string(detail));
}

// Fills the two %s of a message template with the product name and a path.
// Only those two markers are replaced, and each value is inserted as it is,
// so a '%' in the path or in the download address stays a plain character.
[[noreturn]] void failWithPath(const Failure& failure, std::string_view path) {
    std::string message;
    std::string_view rest = failure.message;
    for (std::string_view value : {std::string_view(kProductName), path}) {
        const std::size_t marker = rest.find("%s");
        if (marker == std::string_view::npos) break;
        message += rest.substr(0, marker);
        message += value;
        rest.remove_prefix(marker + 2);
    }
    message += rest;
    fail(failure.exitCode, message);
}

// The path under which the system started this executable, exactly as given
// to it: it may be relative and may pass through symbolic links.
bool startPath(std::string& path) {
#ifdef __APPLE__
    uint32_t size = PATH_MAX;
    std::string buffer(size, '\0');
    if (_NSGetExecutablePath(buffer.data(), &size) != 0) {
        buffer.assign(size, '\0');  // size now holds the length needed
        if (_NSGetExecutablePath(buffer.data(), &size) != 0) return false;
    }
    path.assign(buffer.c_str());
#else
    // The file name handed to execve, kept by the kernel in the auxiliary
    // vector.
    const auto* name = reinterpret_cast<const char*>(getauxval(AT_EXECFN));
    if (name == nullptr) return false;
    path.assign(name);
#endif
    return !path.empty();
}

// Step 1: the absolute path of this executable with every symbolic link
// resolved. Links are resolved before the bundle paths are derived, so a link
// to the starter placed outside the bundle still leads into the bundle.
std::string ownExecutablePath() {
    std::string path;
    if (!startPath(path)) fail(kLocationUnknown, kNoExecutablePath);
    if (path.front() != '/') {
        // Nothing has changed the working directory yet: it is still the one
        // the process was started in.
        char* cwd = ::getcwd(nullptr, 0);
        if (cwd == nullptr) fail(kLocationUnknown, std::strerror(errno));
        if (path.size() > 2 && path.starts_with("./")) path.erase(0, 2);
        path = starter::joinPath(cwd, path);
        std::free(cwd);
    }
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (resolved == nullptr) fail(kLocationUnknown, std::strerror(errno));
    std::string executable(resolved);
    std::free(resolved);
    return executable;
}

// Step 3: the interpreter must exist and not be a directory. Its permission
// bits and content are left for exec to judge.
void requireRuntimeFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) {
        failWithPath(kRuntimeMissing, path);
    }
}

// Step 4: the application directory must exist and be a directory.
void requireProgramFiles(const std::string& appDir) {
    struct stat info {};
    if (::stat(appDir.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
        failWithPath(kProgramFilesMissing, appDir);
    }
}

std::vector<std::string> environmentList() {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        entries.emplace_back(*entry);
    }
    return entries;
}

std::vector<char*> cStrings(std::vector<std::string>& texts) {
    std::vector<char*> pointers;
    pointers.reserve(texts.size() + 1);
    for (std::string& text : texts) pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

}  // namespace

int main(int argc, char* argv[]) {
    const std::string executable = ownExecutablePath();
    const starter::BundlePaths paths = starter::bundlePaths(executable);

    requireRuntimeFile(paths.macosPython);
    requireRuntimeFile(paths.runtimePython);
    requireProgramFiles(paths.appDir);

    // The application imports its modules relative to the working directory.
    if (::chdir(paths.appDir.c_str()) != 0) fail(kCannotOpenProgramFiles, std::strerror(errno));

    std::vector<std::string> args =
        starter::buildArgs(paths, std::vector<std::string>(argv, argv + argc));
    std::vector<std::string> env = starter::buildEnv(environmentList(), paths);
    std::vector<char*> argPointers = cStrings(args);
    std::vector<char*> envPointers = cStrings(env);

    ::execve(paths.macosPython.c_str(), argPointers.data(), envPointers.data());
    fail(kCannotStartRuntime, std::strerror(errno));
}
