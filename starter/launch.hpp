// The starter's decisions, as pure functions of their inputs: where the
// bundle's pieces lie, and which argument vector and environment the
// interpreter receives. Nothing here touches the file system or the process.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace starter {

// The five paths of the bundle, all derived from the starter's own resolved
// executable path E. Declaration order is the order in which they are listed
// in the bundle layout.
struct BundlePaths {
    std::string resourcesDir;   // <dir of E>/../Resources
    std::string macosPython;    // <dir of E>/python3.12
    std::string runtimePython;  // runtimeDir/bin/python3.12
    std::string runtimeDir;     // resourcesDir/runtime
    std::string appDir;         // resourcesDir/app

    bool operator==(const BundlePaths&) const = default;
};

// The directory part of a path (POSIX dirname): "/a/b/c" -> "/a/b",
// "/c" -> "/", "/" -> "/", "c" -> ".".
std::string directoryOf(std::string_view path);

// Joins two path components with exactly one separator between them.
std::string joinPath(std::string_view base, std::string_view component);

// Computes the bundle paths from E alone. The names of the directories around
// the executable (MacOS, Contents) are deliberately not checked.
BundlePaths bundlePaths(std::string_view executablePath);

// The interpreter's argument vector: macosPython as argument 0, the fixed
// options that run velder_desktop, then the starter's own arguments after
// argument 0 in their order, without any that begin with "-psn_".
// `starterArgs` is the starter's complete argument vector, argument 0 included.
std::vector<std::string> buildArgs(const BundlePaths& paths,
                                   const std::vector<std::string>& starterArgs);

// The interpreter's environment: the inherited entries without any whose
// upper-cased name begins with PYTHON, equals VELDER_INSTALL_DIR or is empty,
// in their original form and order, followed by the six variables that pin
// the interpreter to the bundle.
std::vector<std::string> buildEnv(const std::vector<std::string>& inherited,
                                  const BundlePaths& paths);

// Replaces every byte that does not belong to a well-formed UTF-8 sequence
// with U+FFFD. Well-formed input is returned unchanged.
std::string replaceInvalidUtf8(std::string_view text);

// Full Unicode upper-casing, independent of the user's locale (so "ı" and
// "ſ" become "I" and "S", "ﬅ" becomes "ST", and a Turkish locale does not
// turn "i" into "İ"). Text that is not valid UTF-8 is first passed through
// replaceInvalidUtf8, so each stray byte becomes U+FFFD, which matches no
// letter. Returns false only if the Unicode library itself fails.
bool upperCase(std::string_view text, std::string& upper);

}  // namespace starter
