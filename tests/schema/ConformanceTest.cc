// Every expected copy under expected/ must match the generated descriptors line for line.
#include "DescriptorDump.h"
#include "support/TestEnv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> expectedFiles() {
    std::vector<fs::path> out;
    auto dir = qavra::test::sourceDir() / "tests/schema/expected";
    if (fs::exists(dir))
        for (auto& e : fs::directory_iterator(dir))
            if (e.path().extension() == ".txt") out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// First differing line, with its neighbours, so a slip in one field number is easy to find.
std::string firstDifference(const std::string& expected, const std::string& actual) {
    std::istringstream e(expected), a(actual);
    std::string el, al;
    for (int line = 1;; ++line) {
        bool he = static_cast<bool>(std::getline(e, el));
        bool ha = static_cast<bool>(std::getline(a, al));
        if (!he && !ha) return "";
        if (!he || !ha || el != al)
            return "line " + std::to_string(line) + "\n  expected: " + (he ? el : "<end>") + "\n  generated: " + (ha ? al : "<end>");
    }
}

TEST(SchemaConformance, GeneratedDescriptorsMatchExpectedCopies) {
    for (const auto& path : expectedFiles()) {
        std::string protoName = path.stem().string();  // "activities.proto.txt" -> "activities.proto"
        SCOPED_TRACE(protoName);
        std::string generated = qavra::test::dumpGeneratedFile(protoName);
        ASSERT_FALSE(generated.empty()) << protoName << " is not generated";
        std::string expected = qavra::test::normaliseDump(qavra::test::readFile(path));
        EXPECT_EQ("", firstDifference(expected, qavra::test::normaliseDump(generated)));
    }
}

}  // namespace
