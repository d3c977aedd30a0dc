/*
 * Checks the launcher's support code around starting the game: the argument array for the child,
 * the choice to give up TCC responsibility, the override address and its navigation errors, exit
 * watches, CPU names and machine facts. Many cases are tables that feed a plain function and
 * compare its text or flag, so a changed rule shows up as one named row. The spawn watch runs on a
 * scripted spawner and the machine facts on a temporary directory tree, which keeps those results
 * independent of the host. The CPU and system tests also ask the real machine at their end, where
 * they check only that an answer exists.
 */
#include <gtest/gtest.h>

#include "app/LauncherSpawn.h"
#include "app/SystemInfo.h"
#include "platform/ScriptedPlatform.h"
#include "support/TestEnv.h"

namespace fs = std::filesystem;
using namespace LauncherSpawn;
using qavra::test::TempDir;
using qavra::test::writeFile;

namespace {

// Copies the raw pointers into strings so that whole arrays can be compared at once. The
// terminating null becomes "<null>", because building a std::string from a null pointer is
// undefined.
std::vector<std::string> argvTexts(const SpawnArgv& a) {
    std::vector<std::string> out;
    for (char* p : a.argv) out.push_back(p ? p : "<null>");
    return out;
}

TEST(SpawnArgv, PathArgumentsAndNull) {
    std::vector<std::string> args;
    for (int i = 0; i < 100; ++i) args.push_back("--arg" + std::to_string(i));
    SpawnArgv many = BuildSpawnArgv("/A/Game", args);
    // 102 entries are the path, the 100 arguments and the closing null. The count is large enough
    // that a growing container would have to move its strings, which would leave dangling any
    // pointer taken before the last one was stored.
    ASSERT_EQ(many.argv.size(), 102u);
    for (std::size_t i = 0; i < 100; ++i) EXPECT_STREQ(many.argv[i + 1], args[i].c_str()) << "pointers stay valid";
    EXPECT_EQ(many.argv.back(), nullptr);

    EXPECT_EQ(argvTexts(BuildSpawnArgv("/A/Game", {"--x", "--y"})),
              (std::vector<std::string>{"/A/Game", "--x", "--y", "<null>"}));
    EXPECT_EQ(argvTexts(BuildSpawnArgv("/A/Game", {})), (std::vector<std::string>{"/A/Game", "<null>"}));
    EXPECT_EQ(argvTexts(BuildSpawnArgv("/A/Game", {""})), (std::vector<std::string>{"/A/Game", "", "<null>"}))
        << "an empty argument stays an argument";
    // Short strings often live inside the std::string object itself, so moving one can change its
    // character address. The pointer array has to stay correct after the whole struct is moved,
    // and "a" is short enough to show it.
    SpawnArgv moved = BuildSpawnArgv("/p", {"a"});
    SpawnArgv target = std::move(moved);
    EXPECT_STREQ(target.argv[1], "a");
}

TEST(TccDisclaim, UnavailableHereAndExpectedAsFallback) {
    // The major version decides: 14.7 is refused while 15.0 and 26.0 are accepted.
    EXPECT_FALSE(ShouldDisclaimTccResponsibility(14, 7, 0));
    EXPECT_TRUE(ShouldDisclaimTccResponsibility(15, 0, 0));
    EXPECT_TRUE(ShouldDisclaimTccResponsibility(26, 0, 0));
    EXPECT_FALSE(IsTccDisclaimAvailable());

    SpawnError error;
    // A value no real child could have, so a write to the output on a failed spawn would be
    // noticed below.
    int pid = -7;
    EXPECT_FALSE(SpawnDisclaimingTCC("", {}, &pid, &error));
    EXPECT_EQ(error.domain, "QavraLauncherSpawn");
    EXPECT_EQ(error.code, 22);
    EXPECT_EQ(error.description, "empty launch path");
    EXPECT_FALSE(IsExpectedTccDisclaimFallbackError(error));

    // With a path given, the call gets past the empty-path check and fails on the missing function
    // instead. The same error object is reused, so this also shows that the earlier code 22 is
    // overwritten.
    EXPECT_FALSE(SpawnDisclaimingTCC("/bin/true", {"x"}, &pid, &error));
    EXPECT_EQ(pid, -7) << "no child was started";
    EXPECT_EQ(error.code, 78);
    EXPECT_EQ(error.description, "responsibility_spawnattrs_setdisclaim unavailable at runtime");
    EXPECT_TRUE(IsExpectedTccDisclaimFallbackError(error));
    // Both outputs are optional: the failure must be reported by the return value without writing
    // through the null pointers.
    EXPECT_FALSE(SpawnDisclaimingTCC("/bin/true", {}, nullptr, nullptr));

    struct Case {
        const char* domain;
        int code;
        bool expected;
    };
    // Domain and code must both match. Code 78 counts in either of two domains but not in "Other",
    // and the launcher's own domain does not count with code 22.
    for (auto [domain, code, expected] : std::vector<Case>{{"QavraLauncherSpawn", 78, true},
                                                           {"NSPOSIXErrorDomain", 78, true},
                                                           {"QavraLauncherSpawn", 22, false},
                                                           {"NSPOSIXErrorDomain", 2, false},
                                                           {"Other", 78, false}})
        EXPECT_EQ(IsExpectedTccDisclaimFallbackError({domain, code, ""}), expected) << domain << " " << code;
}

TEST(OverrideUrl, Normalisation) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt text;
        Opt expected;
    };
    // Blank, incomplete and non-http input yields no override at all, while accepted input is
    // trimmed of outer white space and of the slashes that end its path. Query and fragment
    // survive that: "/a/?x=1#top" becomes "/a?x=1#top".
    std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {"  \n\t ", std::nullopt},
        {"login.test/path", std::nullopt},  // no scheme
        {"ftp://login.test/", std::nullopt},
        {"https:///path", std::nullopt},  // scheme but no host
        {"mailto:someone@login.test", std::nullopt},
        {"javascript:alert(1)", std::nullopt},
        {"https://login.test/a b", std::nullopt},                // would need percent-encoding
        {"HTTPS://Login.Test/a/b//", "HTTPS://Login.Test/a/b"},  // scheme and host as written
        {"https://login.test/", "https://login.test"},
        {"https://login.test//", "https://login.test"},
        {"https://login.test", "https://login.test"},
        {"https://login.test/a/?x=1#top", "https://login.test/a?x=1#top"},
        {"  https://login.test:8443/realms/x/  \n", "https://login.test:8443/realms/x"},
        {"http://127.0.0.1:8080/launcher/", "http://127.0.0.1:8080/launcher"},
        {"http://user@[::1]:80/x", "http://user@[::1]:80/x"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ResolveWebLauncherOverrideURL(c.text), c.expected) << (c.text ? *c.text : "<absent>");
}

TEST(OverrideUrl, NavigationErrorsFailClosedExceptFrameInterruption) {
    // Only the pair of this domain and 102 is let through. The next two lines change one half of
    // the pair each, and either change is enough to fail closed.
    EXPECT_FALSE(ShouldFailClosedForOverrideNavigationError("WebKitErrorDomain", 102));
    EXPECT_TRUE(ShouldFailClosedForOverrideNavigationError("WebKitErrorDomain", 101));
    EXPECT_TRUE(ShouldFailClosedForOverrideNavigationError("NSURLErrorDomain", 102));

    struct Case {
        const char* gtkDomain;
        int gtkCode;
        bool failClosed;
    };
    // These rows run the GTK error through the mapping first and then through the decision, so
    // they hold the two functions together. A TLS error with code 102 still fails closed, since
    // the number alone means nothing without its domain.
    for (auto [domain, code, failClosed] : std::vector<Case>{{"WebKitPolicyError", 102, false},
                                                             {"WebKitPolicyError", 100, true},
                                                             {"WebKitNetworkError", 302, true},
                                                             {"WebKitNetworkError", 399, true},
                                                             {"g-tls-error-quark", 102, true}}) {
        SpawnError e = MapWebKitGtkNavigationError(domain, code);
        EXPECT_EQ(ShouldFailClosedForOverrideNavigationError(e.domain, e.code), failClosed) << domain << " " << code;
    }
    // A cancelled load has its own target in the mapping, yet the table above shows that it still
    // fails closed for an override page.
    SpawnError cancelled = MapWebKitGtkNavigationError("WebKitNetworkError", 302);
    EXPECT_EQ(cancelled.domain, "NSURLErrorDomain");
    EXPECT_EQ(cancelled.code, -999);
}

TEST(DispatchSource, CancelStopsTheWatchOnce) {
    qavra::launcher::ScriptedProcessSpawner spawner;
    int calls = 0;
    auto r = spawner.spawn("/game", {}, [&](int) { ++calls; });
    qavra::launcher::ExitWatchId watch = r.watch;
    // Cancelling takes the watch by reference and sets it to 0, the empty value. That is why the
    // second call with the same variable has nothing left to cancel.
    CancelDispatchSource(spawner, watch);
    EXPECT_EQ(watch, 0u);
    CancelDispatchSource(spawner, watch);  // an empty reference does nothing
    // The process ends after its watch was removed, so the callback must stay silent and the count
    // stays at 0.
    spawner.exit(r.pid, 0);
    EXPECT_EQ(calls, 0);
}

TEST(CpuArch, NamesFromTypeAndTranslation) {
    // The bit that marks the 64-bit variant of a CPU type. It is combined with the base number in
    // the table and does not appear in the names: 18 and 18 | k64 both give "unknown arch 18".
    constexpr int k64 = 0x01000000;
    struct Case {
        int type;
        bool known;
        int translated;
        bool translatedKnown;
        const char* expected;
    };
    // A translated x86_64 process reports the real arm64 machine, but only when the translation
    // flag could be read; row four has the flag set and unknown, and keeps x86_64. An unknown type
    // gives a name without a number.
    for (auto c : std::vector<Case>{{12 | k64, true, 0, true, "arm64"},
                                    {7 | k64, true, 0, true, "x86_64"},
                                    {7 | k64, true, 1, true, "arm64"},
                                    {7 | k64, true, 1, false, "x86_64"},
                                    {7, true, 0, false, "x86_64"},
                                    {0, false, 0, false, "unknown arch"},
                                    {18, true, 0, true, "unknown arch 18"},
                                    {18 | k64, true, 0, true, "unknown arch 18"}})
        EXPECT_EQ(LauncherResolveCpuArchName(c.type, c.known, c.translated, c.translatedKnown), c.expected)
            << c.type << " " << c.translated;

    struct Machine {
        const char* machine;
        const char* expected;
    };
    // Goes from the machine string to a type and on to the display name, so both functions must
    // agree on the numbers. A 32-bit i686 ends as x86_64, and ppc64le has a type but no name of
    // its own.
    for (auto [machine, expected] : std::vector<Machine>{
             {"x86_64", "x86_64"}, {"i686", "x86_64"}, {"aarch64", "arm64"}, {"ppc64le", "unknown arch 18"}}) {
        auto type = LauncherCpuTypeForMachine(machine);
        ASSERT_TRUE(type) << machine;
        EXPECT_EQ(LauncherResolveCpuArchName(*type, true, 0, false), expected) << machine;
    }
    // A machine without a mapping gives an empty optional, unlike ppc64le, which has a type.
    EXPECT_FALSE(LauncherCpuTypeForMachine("riscv64"));
    std::string host = LauncherDetectCpuArchName();
    EXPECT_FALSE(host.empty());
}

TEST(SystemInfoBrand, ShortenedByTheBrandRules) {
    using Opt = std::optional<std::string>;
    struct Case {
        Opt brand, expected;
    };
    // Marks such as (R), words such as CPU, the clock speed and tokens with model digits fall
    // away, so "i7-8700B" shrinks to "i7" and "W-3245" to "W". Apple names stay whole, digits
    // included. An empty brand stays an empty string, while an absent one stays absent.
    for (auto [brand, expected] : std::vector<Case>{{"Intel(R) Core(TM) i7-8700B CPU @ 3.20GHz", "Intel Core i7"},
                                                    {"Intel(R) Xeon(R) W-3245 CPU @ 3.20GHz", "Intel Xeon W"},
                                                    {"Apple M2 Pro", "Apple M2 Pro"},
                                                    {"Apple M1", "Apple M1"},
                                                    {"", ""},
                                                    {"CPU only", ""},
                                                    {"AMD Ryzen 7 5800X 8-Core Processor", "AMD Ryzen Core Processor"},
                                                    {"  Intel(tm)   Pentium(r) 4  ", "Intel Pentium"},
                                                    {std::nullopt, std::nullopt}})
        EXPECT_EQ(SystemInfo::_parseBrandName(brand), expected) << (brand ? *brand : "<absent>");
}

TEST(SystemInfoSources, ReadsTheTreeAndFallsBackWhenMissing) {
    TempDir root;
    writeFile(root / "etc/os-release",
              "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    writeFile(root / "sys/class/dmi/id/product_name", "ThinkPad X1 Carbon Gen 9\n");
    writeFile(root / "sys/class/dmi/id/product_uuid", "4c4c4544-0042-3510-8052-b4c04f4d4e31\n");
    // Three logical processors share one physical id, and the first two also share core id 0.
    // Counting distinct pairs gives (0,0) and (0,1), hence the 2 cores expected below.
    writeFile(
        root / "proc/cpuinfo",
        "processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7-8700B CPU @ 3.20GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 1\nmodel name\t: Intel(R) Core(TM) i7-8700B CPU @ 3.20GHz\nphysical id\t: 0\ncore id\t\t: 0\n\n"
        "processor\t: 2\nmodel name\t: Intel(R) Core(TM) i7-8700B CPU @ 3.20GHz\nphysical id\t: 0\ncore id\t\t: 1\n\n");
    SystemInfoSources src;
    src.root = root.path();
    // Keeps the host out of the result, so a field with no file in the tree and no value set here
    // has to come out absent.
    src.useHost = false;
    src.nodeName = "desk";
    src.kernelRelease = "6.1.0-18-amd64";
    src.machine = "x86_64";
    src.userName = "rider";
    SystemInfo info(src);
    EXPECT_EQ(info.sysName, "desk");
    EXPECT_EQ(info.sysUserName, "rider");
    EXPECT_EQ(info.sysFullUserName, std::nullopt);
    EXPECT_EQ(info.sysOSName, "Debian GNU/Linux 12 (bookworm)");
    // Joins VERSION_ID from os-release with the kernel release given above, in brackets.
    EXPECT_EQ(info.sysOSVersion, "12 (6.1.0-18-amd64)");
    EXPECT_EQ(info.sysModelID, "ThinkPad X1 Carbon Gen 9");
    EXPECT_EQ(info.sysUUID, "4c4c4544-0042-3510-8052-b4c04f4d4e31");
    EXPECT_EQ(info.sysSerialNumber, std::nullopt) << "a missing serial leaves the rest intact";
    EXPECT_EQ(info.sysProcessorName, "Intel Core i7");
    EXPECT_EQ(info.sysProcessorCount, 2u) << "hyper-threads are not cores";
    EXPECT_EQ(info.sysCpuType, "x86_64");
    EXPECT_EQ(info.sysPhysicalMemory, std::nullopt);
    EXPECT_EQ(info.sysProcessorSpeed, std::nullopt);

    TempDir empty;
    SystemInfoSources none;
    none.root = empty.path();
    none.useHost = false;
    // With an empty tree and no values set, the constructor must still finish. The CPU type is the
    // exception among the fields checked: it falls back to a text instead of being absent.
    SystemInfo bare(none);
    EXPECT_FALSE(bare.sysName || bare.sysOSName || bare.sysOSVersion || bare.sysModelID || bare.sysProcessorName ||
                 bare.sysProcessorCount);
    EXPECT_EQ(bare.sysCpuType, "unknown arch");

    SystemInfo host;  // the real machine: whatever is unreadable is simply absent
    EXPECT_TRUE(host.sysCpuType);
}

}  // namespace
