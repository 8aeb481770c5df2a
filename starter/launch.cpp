#include "launch.hpp"

#include <cstdint>
#include <utility>

#ifdef __APPLE__
#include <CoreFoundation/CoreFoundation.h>
#else
#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utypes.h>
#endif

namespace starter {

namespace {

constexpr std::string_view kInterpreterName = "python3.12";
constexpr std::string_view kProcessSerialPrefix = "-psn_";
constexpr std::string_view kPythonPrefix = "PYTHON";
constexpr std::string_view kInstallDirName = "VELDER_INSTALL_DIR";
constexpr std::string_view kReplacementCharacter = "\xEF\xBF\xBD";  // U+FFFD

// The environment entry's name: the text before the first "=", or the whole
// entry when it holds none.
std::string_view keyOf(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

// Whether the inherited entry must not reach the interpreter.
bool isDropped(std::string_view entry) {
    const std::string_view key = keyOf(entry);
    if (key.empty()) return true;
    std::string upper;
    // Should the Unicode library fail, the name cannot be judged; leaving it
    // out is the side that keeps the user's Python settings away from the
    // bundled interpreter.
    if (!upperCase(key, upper)) return true;
    return upper.starts_with(kPythonPrefix) || upper == kInstallDirName;
}

bool isContinuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// Length of the well-formed UTF-8 sequence starting at text[i], or 0 when the
// bytes there do not form one. Follows the table of well-formed byte
// sequences in the Unicode Standard, section 3.9: no overlong forms, no
// surrogates, nothing above U+10FFFF.
std::size_t sequenceLength(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) -> unsigned {
        return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0x100u;
    };
    const unsigned lead = at(0);
    unsigned length = 0;
    unsigned low = 0x80, high = 0xBF;  // range allowed for the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    const unsigned second = at(1);
    if (second < low || second > high) return 0;
    for (unsigned k = 2; k < length; ++k) {
        const unsigned next = at(k);
        if (next > 0xFF || !isContinuation(static_cast<unsigned char>(next))) return 0;
    }
    return length;
}

#ifdef __APPLE__

bool upperCaseValidUtf8(std::string_view text, std::string& upper) {
    CFStringRef source = CFStringCreateWithBytes(
        kCFAllocatorDefault, reinterpret_cast<const UInt8*>(text.data()),
        static_cast<CFIndex>(text.size()), kCFStringEncodingUTF8, false);
    if (source == nullptr) return false;
    CFMutableStringRef mapped = CFStringCreateMutableCopy(kCFAllocatorDefault, 0, source);
    CFRelease(source);
    if (mapped == nullptr) return false;
    // No locale: the language-independent full mapping.
    CFStringUppercase(mapped, nullptr);
    const CFIndex units = CFStringGetLength(mapped);
    const CFIndex capacity = CFStringGetMaximumSizeForEncoding(units, kCFStringEncodingUTF8);
    std::string out(static_cast<std::size_t>(capacity), '\0');
    CFIndex used = 0;
    const CFIndex converted =
        CFStringGetBytes(mapped, CFRangeMake(0, units), kCFStringEncodingUTF8, 0, false,
                         reinterpret_cast<UInt8*>(out.data()), capacity, &used);
    CFRelease(mapped);
    if (converted != units) return false;
    out.resize(static_cast<std::size_t>(used));
    upper = std::move(out);
    return true;
}

#else

bool upperCaseValidUtf8(std::string_view text, std::string& upper) {
    UErrorCode status = U_ZERO_ERROR;
    // A UTF-8 text never needs more UTF-16 units than it has bytes.
    std::u16string wide(text.size(), u'\0');
    int32_t wideLength = 0;
    u_strFromUTF8(wide.data(), static_cast<int32_t>(wide.size()), &wideLength, text.data(),
                  static_cast<int32_t>(text.size()), &status);
    if (U_FAILURE(status)) return false;

    // Full case mapping can lengthen the text ("ﬅ" -> "ST"); ask ICU for the
    // exact length and map again when the first buffer was too small. The
    // empty locale is the root locale: no language-specific rules.
    std::u16string mapped(static_cast<std::size_t>(wideLength) + 8, u'\0');
    int32_t mappedLength = 0;
    for (int attempt = 0; attempt < 2; ++attempt) {
        status = U_ZERO_ERROR;
        mappedLength = u_strToUpper(mapped.data(), static_cast<int32_t>(mapped.size()),
                                    wide.data(), wideLength, "", &status);
        if (status != U_BUFFER_OVERFLOW_ERROR) break;
        mapped.assign(static_cast<std::size_t>(mappedLength), u'\0');
    }
    if (U_FAILURE(status)) return false;

    std::string out(static_cast<std::size_t>(mappedLength) * 3, '\0');
    int32_t outLength = 0;
    status = U_ZERO_ERROR;
    u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, mapped.data(),
                mappedLength, &status);
    if (U_FAILURE(status)) return false;
    out.resize(static_cast<std::size_t>(outLength));
    upper = std::move(out);
    return true;
}

#endif

}  // namespace

std::string directoryOf(std::string_view path) {
    std::size_t end = path.size();
    while (end > 1 && path[end - 1] == '/') --end;
    const std::size_t slash = path.substr(0, end).rfind('/');
    if (slash == std::string_view::npos) return ".";
    std::size_t cut = slash;
    while (cut > 0 && path[cut - 1] == '/') --cut;
    return cut == 0 ? std::string("/") : std::string(path.substr(0, cut));
}

std::string joinPath(std::string_view base, std::string_view component) {
    std::string joined(base);
    if (joined.empty() || joined.back() != '/') joined += '/';
    joined += component;
    return joined;
}

BundlePaths bundlePaths(std::string_view executablePath) {
    const std::string executableDir = directoryOf(executablePath);
    BundlePaths paths;
    paths.resourcesDir = joinPath(directoryOf(executableDir), "Resources");
    paths.macosPython = joinPath(executableDir, kInterpreterName);
    paths.runtimeDir = joinPath(paths.resourcesDir, "runtime");
    paths.runtimePython = joinPath(joinPath(paths.runtimeDir, "bin"), kInterpreterName);
    paths.appDir = joinPath(paths.resourcesDir, "app");
    return paths;
}

std::vector<std::string> buildArgs(const BundlePaths& paths,
                                   const std::vector<std::string>& starterArgs) {
    std::vector<std::string> args{
        paths.macosPython, "-s", "-B", "-X", "utf8", "-m", "velder_desktop",
    };
    for (std::size_t i = 1; i < starterArgs.size(); ++i) {
        // The system may add a process serial number argument when it opens
        // the bundle; it means nothing to the application.
        if (starterArgs[i].starts_with(kProcessSerialPrefix)) continue;
        args.push_back(starterArgs[i]);
    }
    return args;
}

std::vector<std::string> buildEnv(const std::vector<std::string>& inherited,
                                  const BundlePaths& paths) {
    std::vector<std::string> env;
    env.reserve(inherited.size() + 6);
    for (const std::string& entry : inherited) {
        if (!isDropped(entry)) env.push_back(entry);
    }
    env.push_back("PYTHONHOME=" + paths.runtimeDir);
    env.push_back("PYTHONEXECUTABLE=" + paths.runtimePython);
    env.push_back("PYTHONNOUSERSITE=1");
    env.push_back("PYTHONDONTWRITEBYTECODE=1");
    env.push_back("PYTHONUTF8=1");
    env.push_back("VELDER_INSTALL_DIR=" + paths.resourcesDir);
    return env;
}

std::string replaceInvalidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t length = sequenceLength(text, i);
        if (length == 0) {
            out += kReplacementCharacter;
            ++i;
        } else {
            out += text.substr(i, length);
            i += length;
        }
    }
    return out;
}

bool upperCase(std::string_view text, std::string& upper) {
    // Both libraries refuse malformed UTF-8 outright; replacing the stray
    // bytes first lets a name such as "PYTHON\xFF" be judged by its
    // well-formed part on every platform.
    return upperCaseValidUtf8(replaceInvalidUtf8(text), upper);
}

}  // namespace starter
