/*
 * Tests what the library finds out about its host: a per-user settings store, the machine id,
 * operating system details, and processor, memory and disk figures. Fixture tests point the code
 * at a temporary home or at written files, so that exact values can be expected, while two tests
 * read the real host and compare with uname, ps and df. The machine id tests build on the settings
 * store, because an id that cannot be derived from the host's file is kept there. A ScopedHome has
 * to exist before the default store is used, as its path comes from the environment.
 */
#include <gtest/gtest.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "AnalyticsConstants.h"
#include "LibInfo.h"
#include "LogCapture.h"
#include "machine-id/MachineIdProvider.h"
#include "resources/OsInfoProvider.h"
#include "resources/ResourcesProvider.h"
#include "support/TestEnv.h"
#include "user-defaults/UserDefaults.h"

using namespace qavra_network;
namespace fs = std::filesystem;
using qavra::test::readFile;
using qavra::test::writeFile;

namespace {

// The Linux provider's ids are validated as OSX ids: this is the platform value for which the
// prefix 2- is accepted.
constexpr auto OSX = MachineIdProvider::Platform::OSX;

TEST(UserDefaults, StoresStringsAndBoolsAtomically) {
    qavra::test::ScopedHome home;
    UserDefaults defaults;
    EXPECT_EQ(defaults.path(), home.path() / ".config/Qavra/defaults.json");
    EXPECT_EQ(defaults.getString("MachineId"), std::nullopt);
    EXPECT_EQ(defaults.getBool("bAutoUpdate"), std::nullopt);

    ASSERT_TRUE(defaults.setString("MachineId", "2-abc"));
    ASSERT_TRUE(defaults.setBool("bAutoUpdate", true));
    // Reads through new objects, so the values must come from the file and not from something the
    // writing object remembers.
    EXPECT_EQ(UserDefaults().getString("MachineId"), "2-abc");
    EXPECT_EQ(UserDefaults().getBool("bAutoUpdate"), true);
    // A value of another type is no value of the asked type.
    EXPECT_EQ(defaults.getBool("MachineId"), std::nullopt);
    EXPECT_EQ(defaults.getString("bAutoUpdate"), std::nullopt);

    ASSERT_TRUE(defaults.remove("MachineId"));
    EXPECT_EQ(defaults.getString("MachineId"), std::nullopt);
    EXPECT_EQ(defaults.getBool("bAutoUpdate"), true);
    // Only the store itself is left in its folder: no temporary files.
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(defaults.path().parent_path())) {
        names.push_back(entry.path().filename().string());
    }
    EXPECT_EQ(names, (std::vector<std::string>{"defaults.json"}));
}

TEST(UserDefaults, DamagedFileReadsAsEmptyAndIsReplacedOnWrite) {
    qavra::test::ScopedHome home;
    UserDefaults defaults;
    std::string tooDeep;
    // Adds five characters a round and closes nothing, giving 7500 characters nested 1500 deep.
    // The list below also holds arrays of the same depth, once left open and once closed properly.
    for (int i = 0; i < 1500; ++i) tooDeep += "{\"a\":";
    // Past the parser's nesting limit it throws rather than failing; that must read as damaged too.
    for (const std::string& content :
         {std::string("{not json"), std::string("[1,2]"), std::string(), std::string("\"text\""),
          std::string(1500, '['), std::string(1500, '[') + std::string(1500, ']'), tooDeep}) {
        writeFile(defaults.path(), content);
        // Twenty characters are enough to tell which input failed; the nested ones would flood the
        // message.
        EXPECT_EQ(defaults.getString("MachineId"), std::nullopt) << content.substr(0, 20);
        EXPECT_EQ(defaults.getBool("bAutoUpdate"), std::nullopt) << content.substr(0, 20);
        // The write has to succeed over the damaged content. The next round then damages the file
        // again, so the rows do not depend on each other.
        ASSERT_TRUE(defaults.setBool("bAutoUpdate", false));
        // Compares an optional with false, so a missing value fails here and is not mistaken for a
        // stored false.
        EXPECT_EQ(defaults.getBool("bAutoUpdate"), false) << content.substr(0, 20);
    }
}

TEST(UserDefaults, FollowsXdgConfigHome) {
    qavra::test::ScopedHome home;
    setenv("XDG_CONFIG_HOME", (home.path() / "elsewhere").c_str(), 1);
    EXPECT_EQ(UserDefaults::defaultPath(), home.path() / "elsewhere/Qavra/defaults.json");
    // The XDG rules accept absolute paths only, so a relative value counts as not set and the
    // default below the home applies.
    setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
    EXPECT_EQ(UserDefaults::defaultPath(), home.path() / ".config/Qavra/defaults.json");
}

TEST(UserDefaults, ConcurrentWritersLoseNothing) {
    qavra::test::ScopedHome home;
    UserDefaults defaults;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&defaults, t] {
            // The 40 keys, key0_0 to key3_9, are all different. If two threads read the file, each
            // added a key and both wrote it back, one key would be missing afterwards.
            for (int i = 0; i < 10; ++i) defaults.setString("key" + std::to_string(t) + "_" + std::to_string(i), "v");
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 4; ++t) {
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(defaults.getString("key" + std::to_string(t) + "_" + std::to_string(i)), "v");
        }
    }
}

TEST(MachineId, Validation) {
    struct Case {
        const char* id;
        bool valid;
    };
    // The accepted form is 2, a dash and a UUID in either letter case. The rejected rows have
    // another or a doubled prefix digit, a last group of 11 or 13 characters instead of 12, a
    // blank and missing dashes, a g among the hex digits, or nothing where the UUID belongs.
    for (auto [id, valid] : std::vector<Case>{{"2-4cab3052-1264-443a-aca7-857d76179109", true},
                                              {"2-4CAB3052-1264-443A-ACA7-857D76179109", true},
                                              {"3-4cab3052-1264-443a-aca7-857d76179109", false},
                                              {"22-4cab3052-1264-443a-aca7-857d76179109", false},
                                              {"2-4cab3052-1264-443a-aca7-857d7617910", false},
                                              {"2-4cab3052-1264-443a-aca7-857d761791099", false},
                                              {"2-4cab3052126444 3aaca7857d76179109", false},
                                              {"2-4cab3052-1264-443a-aca7-857d7617910g", false},
                                              {"2-", false},
                                              {"", false}}) {
        EXPECT_EQ(MachineIdProvider::validateMachineId(id, OSX), valid) << id;
    }
}

class MachineIdTest : public ::testing::Test {
protected:
    // An empty hostId writes nothing, which stands for a host without the file. A file from an
    // earlier call is left in place, so a caller that needs it gone has to remove it first.
    MachineIdSources sources(const std::string& hostId) {
        MachineIdSources s;
        s.machineIdPath = dir / "machine-id";
        if (!hostId.empty()) writeFile(s.machineIdPath, hostId);
        return s;
    }
    // A provider that finds no host id stores a new one through UserDefaults, which must not
    // happen in the real home of whoever runs the tests.
    qavra::test::ScopedHome home;
    qavra::test::TempDir dir;
    LogCapture log;
};

TEST_F(MachineIdTest, DerivedFromTheHostIdAndStable) {
    struct Case {
        const char* hostId;
        const char* expected;
    };
    // Letter case and a trailing newline make no difference, so the first two rows share one id,
    // while another host id gives another one. The expected ids are fixed texts: any change to the
    // derivation fails here, and it would also give existing machines a new identity.
    for (auto [hostId, expected] :
         std::vector<Case>{{"0123456789abcdef0123456789abcdef\n", "2-4cab3052-1264-443a-aca7-857d76179109"},
                           {"0123456789ABCDEF0123456789ABCDEF", "2-4cab3052-1264-443a-aca7-857d76179109"},
                           {"fedcba9876543210fedcba9876543210\n", "2-e94050bb-76b2-441c-a75d-112aa2801056"}}) {
        const auto s = sources(hostId);
        EXPECT_EQ(LinuxMachineIdProvider("", s).getValue(), expected) << hostId;
        // A second, separate provider must come to the same id, which a random one would not.
        EXPECT_EQ(LinuxMachineIdProvider("", s).getValue(), expected) << hostId;
    }
    // The stored default is neither read nor written when the host has an id.
    UserDefaults().setString("MachineId", "2-00000000-0000-4000-8000-000000000000");
    EXPECT_EQ(LinuxMachineIdProvider("", sources("0123456789abcdef0123456789abcdef")).getValue(),
              "2-4cab3052-1264-443a-aca7-857d76179109");
    EXPECT_EQ(UserDefaults().getString("MachineId"), "2-00000000-0000-4000-8000-000000000000");
}

TEST_F(MachineIdTest, StoredValueKeptWhenValidReplacedOtherwise) {
    struct Case {
        std::optional<std::string> stored;
        bool kept;
    };
    // A row is kept when its text passes the same validation as above, and then exactly as stored,
    // upper case included. The others have prefix 3, a last group of 10 digits, an empty text, or
    // nothing stored.
    for (const auto& [stored, kept] : std::vector<Case>{{"2-a1b2c3d4-0000-4000-8000-0123456789ab", true},
                                                        {"2-A1B2C3D4-0000-4000-8000-0123456789AB", true},
                                                        {"3-a1b2c3d4-0000-4000-8000-0123456789ab", false},
                                                        {"2-a1b2c3d4-0000-4000-8000-0123456789", false},
                                                        {"", false},
                                                        {std::nullopt, false}}) {
        // Clears what the previous row left. The last row depends on this, since it writes nothing
        // itself and needs the store to be absent.
        fs::remove(UserDefaults::defaultPath());
        if (stored) UserDefaults().setString("MachineId", *stored);
        log.take();
        // No host id: missing file, then one systemd has not initialised yet.
        for (const char* hostId : {"", "uninitialized\n"}) {
            // Has to come before sources(): with an empty hostId that call would leave an earlier
            // file in place, and its id would be used.
            fs::remove(dir / "machine-id");
            // The round before may have replaced a rejected value, so it is put back. In the row
            // without a value, the second round finds the id created in the first one and must
            // return that.
            if (stored) UserDefaults().setString("MachineId", *stored);
            const std::string id = LinuxMachineIdProvider("", sources(hostId)).getValue();
            EXPECT_TRUE(MachineIdProvider::validateMachineId(id, OSX)) << id;
            if (kept) {
                EXPECT_EQ(id, *stored);
            } else {
                EXPECT_NE(id, stored.value_or(""));
                EXPECT_EQ(UserDefaults().getString("MachineId"), id);
                EXPECT_TRUE(log.contains("[INFO] New machine id created: " + id));
                // Once stored, the new id is the one every later provider finds.
                EXPECT_EQ(LinuxMachineIdProvider("", sources(hostId)).getValue(), id);
            }
        }
    }
    EXPECT_TRUE(log.contains("[INFO] Could not read " + (dir / "machine-id").string() + " to get machine id"));
}

TEST_F(MachineIdTest, OverrideAndFactory) {
    // The override wins over a usable host id and is taken as given behind the prefix: 2-abc lacks
    // the UUID form that validation asks for.
    EXPECT_EQ(LinuxMachineIdProvider("abc", sources("0123456789abcdef0123456789abcdef")).getValue(), "2-abc");

    // The factory keeps one provider for the whole process, so the test has to reset it and hand
    // over its own sources before the first instance() call.
    MachineIdProviderFactory::resetForTesting(sources("0123456789abcdef0123456789abcdef"));
    auto first = MachineIdProviderFactory::instance("");
    EXPECT_EQ(first->getValue(), "2-4cab3052-1264-443a-aca7-857d76179109");
    EXPECT_EQ(MachineIdProviderFactory::instance(""), first);
    // A different override replaces the shared provider. An empty one asks for whatever is
    // current, so the last call gets the overridden provider back and not the first.
    auto overridden = MachineIdProviderFactory::instance("abc");
    EXPECT_EQ(overridden->getValue(), "2-abc");
    EXPECT_EQ(MachineIdProviderFactory::instance(""), overridden);

    // Concurrent first calls agree on one provider.
    MachineIdProviderFactory::resetForTesting(sources(""));
    std::vector<std::future<std::shared_ptr<MachineIdProvider>>> calls;
    for (int i = 0; i < 4; ++i) {
        calls.push_back(std::async(std::launch::async, [] { return MachineIdProviderFactory::instance(""); }));
    }
    // A future gives its result once, so the first is kept here and the loop starts at 1.
    auto shared = calls[0].get();
    for (std::size_t i = 1; i < calls.size(); ++i) EXPECT_EQ(calls[i].get(), shared);
    // Puts default sources back, so that no later test gets a provider bound to this test's
    // temporary folder.
    MachineIdProviderFactory::resetForTesting({});
}

TEST(LibraryConstants, Values) {
    // NAME and VERSION are part of the User-Agent line that the HTTP tests expect, so a change
    // here shows on the wire.
    EXPECT_EQ(LibInfo::NAME, "WEX");
    EXPECT_EQ(LibInfo::VERSION, "3.83.8");
    EXPECT_EQ(AnalyticsConstants::MACHINE_ID_KEY, "Machine Id");
    EXPECT_EQ(AnalyticsConstants::GAME_VERSION_KEY, "Game Version");
    EXPECT_EQ(OsInfoProvider::QAVRA_PLATFORM, "OSX");
}

class OsInfoTest : public ::testing::Test {
protected:
    // Empty texts leave their file out, and the kernel text "unreadable" makes the reader fail.
    // The os-release text goes to the second of the two paths, so a row that has one also shows
    // the fallback past a missing first file.
    OsInfoProvider::Sources fixture(const std::string& osRelease, const std::string& cpuInfo, std::string kernel,
                                    std::string machine) {
        OsInfoProvider::Sources s;
        s.osReleasePaths = {(dir / "etc-os-release").string(), (dir / "usr-lib-os-release").string()};
        if (!osRelease.empty()) writeFile(dir / "usr-lib-os-release", osRelease);
        s.cpuInfoPath = (dir / "cpuinfo").string();
        if (!cpuInfo.empty()) writeFile(s.cpuInfoPath, cpuInfo);
        // Captures by value, because the returned sources are used after this call's arguments are
        // gone.
        s.readKernel = [kernel, machine](std::string& release, std::string& arch) {
            if (kernel == "unreadable") return false;
            release = kernel;
            arch = machine;
            return true;
        };
        return s;
    }
    qavra::test::TempDir dir;
};

// The comment line contains an equals sign, to catch a reader that would take it for a key.
const char* const debianRelease =
    "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\n"
    "VERSION=\"12 (bookworm)\"\n# comment=ignored\nID=debian\n";
const char* const cpuInfo =
    "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n\n"
    "processor\t: 1\nmodel name\t: Intel(R) Xeon(R) CPU @ 2.20GHz\n";

TEST_F(OsInfoTest, FromFixtureFiles) {
    struct Case {
        const char* name;
        std::string osRelease, cpu, kernel, machine;
        std::string nameAndVersion, release, architecture, cpuName;
    };
    // A pretty name is used as it stands; without one, name and version id are joined to "Fedora
    // Linux 40". A missing release, architecture or processor name becomes "?". An unreadable
    // kernel reduces the whole first text to OSX, even though the os-release file can be read and
    // still supplies release 12.
    for (const auto& c :
         std::vector<Case>{{"debian", debianRelease, cpuInfo, "6.1.0-18-amd64", "x86_64",
                            "Debian GNU/Linux 12 (bookworm); Linux Kernel 6.1.0-18-amd64", "12", "x86_64",
                            "Intel(R) Xeon(R) CPU @ 2.20GHz"},
                           {"name without pretty name", "NAME='Fedora Linux'\nVERSION_ID=40\n", "", "6.8.5", "aarch64",
                            "Fedora Linux 40; Linux Kernel 6.8.5", "40", "aarch64", "?"},
                           {"no os-release", "", cpuInfo, "6.1.0", "", "Linux Kernel 6.1.0", "?", "?",
                            "Intel(R) Xeon(R) CPU @ 2.20GHz"},
                           {"kernel unreadable", debianRelease, "", "unreadable", "", "OSX", "12", "?", "?"}}) {
        // A row's empty text writes no file, so one left by the previous row would be read in its
        // place.
        fs::remove_all(dir.path());
        fs::create_directories(dir.path());
        const auto s = fixture(c.osRelease, c.cpu, c.kernel, c.machine);
        EXPECT_EQ(OsInfoProvider::getNameAndVersion(s), c.nameAndVersion) << c.name;
        const auto info = OsInfoProvider::getInfo(s);
        EXPECT_EQ(info.name, "OSX") << c.name;
        EXPECT_EQ(info.release, c.release) << c.name;
        // The version does not follow the "?" rule of the other fields: without a kernel it is
        // empty.
        EXPECT_EQ(info.version, c.kernel == "unreadable" ? "" : c.kernel) << c.name;
        EXPECT_EQ(info.architecture, c.architecture) << c.name;
        EXPECT_EQ(info.cpu, c.cpuName) << c.name;
        EXPECT_EQ(info.translation, OsInfoProvider::NATIVE) << c.name;
        EXPECT_EQ(info.edition, "") << c.name;
    }
}

TEST(OsInfo, ThisHost) {
    utsname names{};
    ASSERT_EQ(uname(&names), 0);
    const auto nameAndVersion = OsInfoProvider::getNameAndVersion();
    // Checks the end only, since what stands before it depends on this host's os-release file.
    EXPECT_TRUE(nameAndVersion.ends_with(std::string("Linux Kernel ") + names.release)) << nameAndVersion;
    const auto info = OsInfoProvider::getInfo();
    EXPECT_EQ(info.architecture, names.machine);
    EXPECT_EQ(info.version, names.release);
    EXPECT_FALSE(info.cpu.empty());
}

// Processor load is time used divided by time passed, so the test moves this clock by hand to get
// exact intervals.
class ManualClock : public SteadyClock {
public:
    TimePoint now() const override { return time; }
    TimePoint time{std::chrono::seconds(100)};
};

// Builds a task's stat line, in which user and system time are fields 14 and 15. The command name
// contains blanks and brackets, so splitting the line at blanks or stopping at the first closing
// bracket would read the wrong fields.
std::string taskStat(int id, unsigned long utime, unsigned long stime) {
    std::ostringstream out;
    out << id << " (worker (1) x) S 1 1 1 0 -1 4194560 100 0 0 0 " << utime << " " << stime
        << " 0 0 20 0 2 0 500 1000 100 18446744073709551615";
    return out.str();
}

TEST(Resources, FromFixtureFiles) {
    qavra::test::TempDir proc;
    std::string cpus;
    for (int i = 0; i < 8; ++i) {
        // Core ids run 0 to 3 twice within one physical id, so eight logical processors share four
        // cores.
        cpus +=
            "processor\t: " + std::to_string(i) + "\nphysical id\t: 0\ncore id\t\t: " + std::to_string(i % 4) + "\n\n";
    }
    writeFile(proc / "cpuinfo", cpus);
    writeFile(proc / "meminfo",
              "MemTotal:       16000000 kB\nMemFree:         4000000 kB\nMemAvailable:    9000000 kB\n");
    writeFile(proc / "self/status", "Name:\ttest\nVmPeak:\t  300000 kB\nVmRSS:\t  123456 kB\n");
    // Both tasks start at 100 ticks, as 100 + 0 and 60 + 40. They are written before the provider
    // is made, as its first calculation is measured against them.
    writeFile(proc / "self/task/10/stat", taskStat(10, 100, 0));
    writeFile(proc / "self/task/11/stat", taskStat(11, 60, 40));

    auto clock = std::make_shared<ManualClock>();
    ResourcesSources sources;
    sources.procRoot = proc.path();
    sources.storagePath = proc.path();
    sources.clock = clock;
    // At 100 ticks per second, 50 ticks in a second are half of one processor.
    sources.ticksPerSecond = 100;
    LinuxResourcesProvider provider(sources);

    // Two threads busy half of one second each, a third one born in between busy a fifth.
    writeFile(proc / "self/task/10/stat", taskStat(10, 150, 0));
    // Rises from 60 + 40 to 80 + 70, again 50 ticks, so both fields have to be summed. Task 12 has
    // no earlier figure and counts with its full 20.
    writeFile(proc / "self/task/11/stat", taskStat(11, 80, 70));
    writeFile(proc / "self/task/12/stat", taskStat(12, 10, 10));
    clock->time += std::chrono::seconds(1);
    provider.calculateResources();
    EXPECT_EQ(provider.logicalCpuCount, 8u);
    EXPECT_EQ(provider.physicalCpuCount, 4u);
    EXPECT_TRUE(provider.staticInfoRead);
    EXPECT_EQ(provider.totalMemory, 16000000ull * 1024);
    EXPECT_EQ(provider.freeMemory, 4000000ull * 1024);
    // Used is total less free, 16000000 - 4000000 kB; the 9000000 kB available play no part.
    EXPECT_EQ(provider.usedMemory, 12000000ull * 1024);
    EXPECT_EQ(provider.processMemory, 123456ull * 1024);
    EXPECT_EQ(provider.cpuUsage, 15u);  // (50 + 50 + 20) % of one processor over 8 processors, truncated
    EXPECT_GT(provider.totalStorage, 0u);

    // An idle interval reads 0; a vanished process table leaves the processor figure at 0.
    clock->time += std::chrono::seconds(2);
    provider.calculateResources();
    EXPECT_EQ(provider.cpuUsage, 0u);
    // Takes the status file away too, so process memory has to fall to 0 and not keep its last
    // figure.
    fs::remove_all(proc / "self");
    clock->time += std::chrono::seconds(1);
    provider.calculateResources();
    EXPECT_EQ(provider.cpuUsage, 0u);
    EXPECT_EQ(provider.processMemory, 0u);
}

// Stops at the first word that is not a number. Blanks and line ends are skipped, so the padded
// output of ps and df needs no trimming.
std::vector<unsigned long long> numbers(const std::string& text) {
    std::istringstream in(text);
    std::vector<unsigned long long> values;
    unsigned long long v;
    while (in >> v) values.push_back(v);
    return values;
}

TEST(Resources, ThisHostAgreesWithPsAndDf) {
    auto provider = ResourcesProviderFactory::instance();
    // Unlike the machine id factory, this one hands out a new object for a second call.
    EXPECT_NE(provider, ResourcesProviderFactory::instance());
    provider->calculateResources();

    const auto ps = qavra::test::runCommand({"ps", "-o", "rss=", "-p", std::to_string(getpid())});
    ASSERT_EQ(ps.exitCode, 0);
    const auto rss = numbers(ps.out);
    ASSERT_EQ(rss.size(), 1u);
    const double psBytes = static_cast<double>(rss[0]) * 1024;
    // The process may grow or shrink between the two readings, so a fifth of the figure plus 16
    // MiB is allowed.
    EXPECT_NEAR(static_cast<double>(provider->processMemory.load()), psBytes, psBytes * 0.2 + 16.0 * (1 << 20));

    const auto df = qavra::test::runCommand({"df", "-B1", "--output=size,used", "."});
    ASSERT_EQ(df.exitCode, 0);
    // Drops the heading line, at which numbers() would stop at once.
    const auto figures = numbers(df.out.substr(df.out.find('\n') + 1));
    ASSERT_EQ(figures.size(), 2u);
    const double size = static_cast<double>(figures[0]);
    // Size less used, not the available column of df, which leaves out blocks reserved for root.
    const double free = size - static_cast<double>(figures[1]);
    EXPECT_NEAR(static_cast<double>(provider->totalStorage.load()), size, size * 0.001);
    // Other processes write to the disk between both readings, hence a wider margin than for the
    // total size: 1 % of it plus 256 MiB.
    EXPECT_NEAR(static_cast<double>(provider->freeStorage.load()), free, size * 0.01 + 256.0 * (1 << 20));

    EXPECT_GE(provider->logicalCpuCount, 1u);
    EXPECT_LE(provider->physicalCpuCount, provider->logicalCpuCount);
    EXPECT_GT(provider->totalMemory, provider->freeMemory);
    EXPECT_EQ(provider->usedMemory + provider->freeMemory, provider->totalMemory);
    EXPECT_LE(provider->cpuUsage, 100u);
}

}  // namespace
