// The journal's bytes: what the placement writes reads back the same, and anything else it
// never writes is refused as a whole, never acted on in part.
#include <gtest/gtest.h>

#include "PlacementJournal.h"

namespace {

using namespace std::string_literals;

TEST(PlacementJournal, WhatIsWrittenReadsBack) {
    const std::vector<JournalRecord> records = {{JournalRecord::MOVED_ASIDE, 0, "data/x"},
                                                {JournalRecord::FOLDER_CREATED, 0, "data/x"},
                                                {JournalRecord::CREATED, 1, "data/x/inner.bin"},
                                                {JournalRecord::MOVED_ASIDE, 2, "sv/\xC3\xB1 100%.bin"},
                                                {JournalRecord::COMMITTED, 0, ""}};
    const ReadJournal read = DecodeJournal(EncodeJournal(records));
    EXPECT_EQ(read.refusal, "");
    EXPECT_TRUE(read.committed);
    EXPECT_EQ(read.records, records);
}

TEST(PlacementJournal, ARecordCutShortIsLeftOut) {
    const std::string whole = EncodeJournal({{JournalRecord::MOVED_ASIDE, 0, "a.bin"}});
    for (const std::string& tail : {"C1 b.b"s, "K0 "s, "R"s}) {
        const ReadJournal read = DecodeJournal(whole + tail);
        EXPECT_EQ(read.refusal, "") << tail;
        EXPECT_FALSE(read.committed) << tail;
        ASSERT_EQ(read.records.size(), 1u) << tail;
        EXPECT_EQ(read.records[0].relative, "a.bin");
    }
    EXPECT_TRUE(DecodeJournal("").records.empty());
}

TEST(PlacementJournal, AnythingThePlacementNeverWritesIsRefused) {
    for (const std::string& bytes : {
             "R5 ../planted.sh\0"s,
             "C0 ../victim.txt\0"s,
             "R0 /etc/passwd\0"s,
             "R0 data\\x.bin\0"s,  // not in the normal form the placement writes
             "D0 a//b\0"s,
             "C0 Qavra_placement_undo/journal\0"s,
             "R1 qavra_placement_UNDO/0\0"s,
             "D3 data\0"s,     // a folder has no number
             "R0 a\0R0 b\0"s,  // one kept entry for two
             "C4 a\0C4 b\0"s,
             "K0 \0R0 a\0"s,  // nothing comes after the commit
             "K0 a\0"s,
             "X0 a\0"s,
             "R a\0"s,
             "R-1 a\0"s,
             "R07 a\0"s,
             "R99999999999999999999999 a\0"s,
             "Ra\0"s,
             "\0"s,
             "R0 \0"s,
             "R0 a\0\0"s,
         }) {
        const ReadJournal read = DecodeJournal(bytes);
        EXPECT_NE(read.refusal, "") << testing::PrintToString(bytes);
    }
}

}  // namespace
