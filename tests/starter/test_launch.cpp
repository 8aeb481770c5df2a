// Unit tests of the starter's pure launch functions.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#ifndef __APPLE__
#include <unicode/uloc.h>
#endif

#include "launch.hpp"

namespace {

using starter::BundlePaths;
using Strings = std::vector<std::string>;

// One bundle, derived from an executable path inside an app bundle, shared by the argument and
// environment tests so their expectations follow whatever bundlePaths returns.
const BundlePaths kBundle =
    starter::bundlePaths("/Applications/Corvane Velder.app/Contents/MacOS/starter");

// ---------------------------------------------------------------- paths

TEST(BundlePaths, NormalBundle) {
    // The aggregate follows the member order that the field checks below bear out: resources, the
    // MacOS interpreter, the runtime interpreter, the runtime directory and then the app
    // directory.
    const BundlePaths expected{
        "/Applications/Corvane Velder.app/Contents/Resources",
        "/Applications/Corvane Velder.app/Contents/MacOS/python3.12",
        "/Applications/Corvane Velder.app/Contents/Resources/runtime/bin/python3.12",
        "/Applications/Corvane Velder.app/Contents/Resources/runtime",
        "/Applications/Corvane Velder.app/Contents/Resources/app",
    };
    // Compares all five members at once, so BundlePaths needs an equality operator.
    EXPECT_EQ(kBundle, expected);
}

// Only the two paths taken straight from the executable are listed; the other three are checked as
// fixed suffixes of resourcesDir.
struct PathCase {
    const char* executable;
    const char* resourcesDir;
    const char* macosPython;
};

// Resources is the sibling of the executable's directory, e.g. "/starter" has the directory "/",
// whose parent is "/" again, giving "/Resources"; the "%s" case shows the path is copied as text
// and never used as a format.
TEST(BundlePaths, DerivedFromTheExecutablePathAlone) {
    // The directory names around the executable are not checked, and a path
    // near the root still gets exactly one separator per join.
    const PathCase cases[] = {
        {"/opt/velder/bin/starter", "/opt/velder/Resources", "/opt/velder/bin/python3.12"},
        {"/MacOS/starter", "/Resources", "/MacOS/python3.12"},
        {"/starter", "/Resources", "/python3.12"},
        {"/a b/%s/x/starter", "/a b/%s/Resources", "/a b/%s/x/python3.12"},
    };
    for (const PathCase& c : cases) {
        SCOPED_TRACE(c.executable);
        const BundlePaths paths = starter::bundlePaths(c.executable);
        EXPECT_EQ(paths.resourcesDir, c.resourcesDir);
        EXPECT_EQ(paths.macosPython, c.macosPython);
        // The runtime and app directories always hang off resourcesDir, never off the executable's
        // own directory.
        EXPECT_EQ(paths.runtimeDir, std::string(c.resourcesDir) + "/runtime");
        EXPECT_EQ(paths.runtimePython, std::string(c.resourcesDir) + "/runtime/bin/python3.12");
        EXPECT_EQ(paths.appDir, std::string(c.resourcesDir) + "/app");
    }
}

// A trailing separator is ignored before the last component is removed ("/a/b/" gives "/a"), a
// doubled separator counts as one, the root stays the root, and a bare name has the directory ".".
TEST(PathHelpers, DirectoryOfAndJoin) {
    const std::pair<const char*, const char*> dirs[] = {
        {"/a/b/c", "/a/b"}, {"/a/b/", "/a"}, {"/a//b", "/a"}, {"/c", "/"},
        {"/", "/"},         {"c", "."},      {"a/c", "a"},
    };
    for (const auto& [path, dir] : dirs) EXPECT_EQ(starter::directoryOf(path), dir) << path;

    // joinPath adds a separator only when the first part does not already end in one, so "/" and
    // "/a/" join without doubling it.
    EXPECT_EQ(starter::joinPath("/a", "b"), "/a/b");
    EXPECT_EQ(starter::joinPath("/", "b"), "/b");
    EXPECT_EQ(starter::joinPath("/a/", "b"), "/a/b");
}

// ---------------------------------------------------------------- arguments

const Strings kFixedArgs{
    kBundle.macosPython, "-s", "-B", "-X", "utf8", "-m", "velder_desktop",
};

// Expected argument vector: the fixed entries followed by the given remaining arguments.
Strings withFixed(const Strings& rest) {
    Strings all = kFixedArgs;
    all.insert(all.end(), rest.begin(), rest.end());
    return all;
}

// Argument 0 becomes the bundle's MacOS interpreter and the module to run is always passed with
// -m.
TEST(BuildArgs, FixedEntriesThenTheStarterArguments) {
    EXPECT_EQ(starter::buildArgs(kBundle, {"starter"}), kFixedArgs);
    // Argument 0 is replaced, not passed on, even when it is the only one.
    EXPECT_EQ(starter::buildArgs(kBundle, {}), kFixedArgs);
    // Order, duplicates and empty arguments pass through untouched.
    EXPECT_EQ(starter::buildArgs(kBundle, {"/some/link", "b", "a", "", "--x=1"}),
              withFixed({"b", "a", "", "--x=1"}));
}

// Only arguments that begin exactly with "-psn_" are dropped, "-psn_" itself included; "-psn", an
// upper-case prefix, a leading space or a prefix further in keeps the argument.
TEST(BuildArgs, ProcessSerialNumbersAreDroppedWhereverTheyStand) {
    EXPECT_EQ(starter::buildArgs(kBundle, {"starter", "-psn_0_12345", "file.csv", "-psn_",
                                           "-psn", "x-psn_1", "-psn_1", "-PSN_1", " -psn_2"}),
              withFixed({"file.csv", "-psn", "x-psn_1", "-PSN_1", " -psn_2"}));
}

// ---------------------------------------------------------------- environment

const Strings kAppended{
    "PYTHONHOME=" + kBundle.runtimeDir,
    "PYTHONEXECUTABLE=" + kBundle.runtimePython,
    "PYTHONNOUSERSITE=1",
    "PYTHONDONTWRITEBYTECODE=1",
    "PYTHONUTF8=1",
    "VELDER_INSTALL_DIR=" + kBundle.resourcesDir,
};

// Expected environment: the kept entries in their order, then the six appended entries.
Strings withAppended(const Strings& kept) {
    Strings all = kept;
    all.insert(all.end(), kAppended.begin(), kAppended.end());
    return all;
}

// Any name that upper-cases to something beginning with PYTHON is dropped, as is one equal to the
// install-directory name; "MYPYTHON", the longer "…_DIRS" and a value that contains PYTHONPATH are
// all kept.
TEST(BuildEnv, KeepsOtherEntriesAsTheyAreAndInOrderThenAppendsSix) {
    const Strings inherited{
        "PYTHONPATH=/home/u/lib", "HOME=/home/u",        "PythonHome=/x",
        "PATH=/usr/bin:/bin",     "PYTHONHOME=/y",       "VELDER_INSTALL_DIR=/old",
        "lang=de_DE.UTF-8",       "EMPTY=",              "A=B=C",
        "MYPYTHON=1",             "X=PYTHONPATH",        "pythonstartup=/s.py",
        "PYTHON_X=1",             "PYTHON=1",            "VELDER_INSTALL_DIRS=1",
    };
    EXPECT_EQ(starter::buildEnv(inherited, kBundle),
              withAppended({"HOME=/home/u", "PATH=/usr/bin:/bin", "lang=de_DE.UTF-8", "EMPTY=",
                            "A=B=C", "MYPYTHON=1", "X=PYTHONPATH", "VELDER_INSTALL_DIRS=1"}));
    // An empty inheritance still yields exactly the six appended entries.
    EXPECT_EQ(starter::buildEnv({}, kBundle), kAppended);
}

// "=C:=C:\\" and "=" have empty names and are dropped, as is the empty entry; "PYTHONPATH" without
// "=" is judged as that name and dropped too.
TEST(BuildEnv, EntriesWithoutANameOrWithoutEquals) {
    // Without "=", the whole entry is the name; an empty name is dropped.
    EXPECT_EQ(starter::buildEnv({"PYTHONPATH", "HOME", "=C:=C:\\", "=", "", "velder_install_dir",
                                 "KEEP"},
                                kBundle),
              withAppended({"HOME", "KEEP"}));
}

// One inherited entry and whether buildEnv must drop it.
struct KeyCase {
    const char* entry;
    bool dropped;
};

// A kept entry reaches the interpreter byte for byte, ahead of the six.
void expectJudged(const KeyCase& c) {
    // The entry is passed alone, so the result is either just the six or the entry followed by the
    // six.
    const Strings env = starter::buildEnv({c.entry}, kBundle);
    const Strings expected = c.dropped ? kAppended : withAppended({c.entry});
    EXPECT_EQ(env, expected) << c.entry;
}

// Full mappings can change length: the ligature becomes two letters, while ß becomes SS in front
// of the name, so "SSPYTHON" no longer begins with PYTHON and is kept.
TEST(BuildEnv, NamesAreComparedAfterFullUnicodeUpperCasing) {
    const KeyCase cases[] = {
        {"pythonpath=1", true},
        {"pYtHoNhOmE=1", true},
        {"velder_install_dir=1", true},
        {"VELDER_\xC4\xB1NSTALL_DIR=1", true},         // dotless ı -> I
        {"VELDER_IN\xC5\xBFTALL_DIR=1", true},         // long ſ -> S
        {"VELDER_IN\xEF\xAC\x85" "ALL_DIR=1", true},   // ligature ﬅ -> ST
        {"PYTH\xC3\x96N=1", false},                    // Ö is not O
        {"\xC3\x9F" "PYTHON=1", false},                // ß -> SS in front
        {"\xEF\xBD\x90ython=1", false},                // fullwidth ｐ stays fullwidth
    };
    for (const KeyCase& c : cases) expectJudged(c);
}

// "PYTHON\xFF" still begins with PYTHON and is dropped, but a stray byte before the prefix, inside
// it or after the exact install-directory name breaks the match, so those entries are kept.
TEST(BuildEnv, NamesThatAreNotUtf8AreJudgedByTheirWellFormedPart) {
    // Each stray byte counts as U+FFFD, which matches no letter; kept
    // entries keep their original bytes.
    const KeyCase cases[] = {
        {"PYTHON\xFF=1", true},
        {"python\xC0\xAF" "PATH=1", true},
        {"\xFFPYTHONPATH=1", false},
        {"PY\xFFTHON=1", false},
        {"VELDER_INSTALL_DIR\x80=1", false},
        {"MY\xFFVAR=\xFE", false},
        {"\xED\xA0\x80=1", false},  // an encoded surrogate
    };
    for (const KeyCase& c : cases) expectJudged(c);
}

#ifndef __APPLE__
// ICU's default locale is switched to Turkish around the call and restored before the check.
TEST(BuildEnv, IndependentOfTheDefaultLocale) {
    // Under Turkish rules "i" would become "İ" and the name would slip by.
    UErrorCode status = U_ZERO_ERROR;
    // Kept as a copy so the earlier default can be restored after the change.
    const std::string previous = uloc_getDefault();
    uloc_setDefault("tr_TR", &status);
    ASSERT_FALSE(U_FAILURE(status));
    const Strings env = starter::buildEnv({"velder_install_dir=1", "pythoninspect=1"}, kBundle);
    uloc_setDefault(previous.c_str(), &status);
    EXPECT_EQ(env, kAppended);
}
#endif

// ---------------------------------------------------------------- text

TEST(UpperCase, FullMappings) {
    // Upper-casing uses full mappings, so the output may be longer than the input, as in ß to SS,
    // and code points outside the BMP are mapped too.
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"path", "PATH"},
        {"\xEF\xAC\x85", "ST"},                            // ﬅ
        {"\xC4\xB1", "I"},                                 // ı
        {"\xC5\xBF", "S"},                                 // ſ
        {"stra\xC3\x9F" "e", "STRASSE"},                   // ß
        {"\xC3\xA9t\xC3\xA9", "\xC3\x89T\xC3\x89"},        // été
        {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80"},          // Deseret, outside the BMP
    };
    for (const auto& [text, expected] : cases) {
        std::string upper;
        // upperCase reports success and writes its result into the string passed in.
        ASSERT_TRUE(starter::upperCase(text, upper)) << text;
        EXPECT_EQ(upper, expected) << text;
    }
}

// Every byte of an ill-formed sequence gets its own replacement, so a three-byte surrogate becomes
// three and a truncated two-byte tail becomes two.
TEST(ReplaceInvalidUtf8, ReplacesEveryByteOutsideAWellFormedSequence) {
    // U+FFFD, the replacement character, in UTF-8.
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF"},
        {"a\x80" "b", "a" + r + "b"},                    // lone continuation byte
        {"\xC0\xAF", r + r},                             // overlong '/'
        {"\xE0\x80\xAF", r + r + r},                     // overlong, three bytes
        {"\xED\xA0\x80", r + r + r},                     // surrogate
        {"\xF4\x90\x80\x80", r + r + r + r},             // above U+10FFFF
        {"\xF5\x80", r + r},                             // invalid lead
        {"x\xE2\x82", "x" + r + r},                      // truncated at the end
        {"\xE2\x82x", r + r + "x"},                      // truncated before ASCII
    };
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(starter::replaceInvalidUtf8(text), expected);
    }
}

}  // namespace
