// Test helper: execve(PATH, argv, envp) with vectors given literally, so
// that a test can hand a program environment entries that no shell or
// process library would produce (no "=", a leading "=").
//
//   starter_test_exec PATH ARGC ARG... ENTRY...
//
// The first ARGC words after ARGC form the argument vector; every word after
// them is one environment entry, in order.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <unistd.h>

int main(int argc, char* argv[]) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s PATH ARGC ARG... ENTRY...\n", argv[0]);
        return 120;
    }
    const long count = std::strtol(argv[2], nullptr, 10);
    if (count < 0 || count > argc - 3) {
        std::fprintf(stderr, "bad argument count %s\n", argv[2]);
        return 120;
    }
    std::vector<char*> args(argv + 3, argv + 3 + count);
    args.push_back(nullptr);
    std::vector<char*> env(argv + 3 + count, argv + argc);
    env.push_back(nullptr);
    ::execve(argv[1], args.data(), env.data());
    std::fprintf(stderr, "execve %s: %s\n", argv[1], std::strerror(errno));
    return 121;
}
