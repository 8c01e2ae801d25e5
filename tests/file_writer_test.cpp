// The file writer: whole files or none, never through a link, the reason of
// the step that failed, and the temporaries a crash leaves.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "file_writer.h"
#include "support.h"

namespace {

// Also checks replacement: the first text is longer than the second, so overwriting in place
// without truncation would leave a tail of the old bytes after "second" and fail the comparison.
TEST(FileWriter, ReplacesAFileWholeAndLeavesNoTemporary) {
    ScratchDir dir;
    ASSERT_TRUE(writeFileWhole("a.txt", "first version, longer"));
    ASSERT_TRUE(writeFileWhole("a.txt", "second"));
    EXPECT_EQ(readFile("a.txt"), "second");
    EXPECT_EQ(filesStartingWith(".", "a.txt"), std::vector<std::string>{"a.txt"});
}

TEST(FileWriter, AFailureLeavesTheOldFileAsItWas) {
    ScratchDir dir;
    std::filesystem::create_directory("timer");
    ASSERT_TRUE(writeFileWhole("timer/inventory.txt", "100\t"));
    InjectedWriteFaults faults;
    faults.failAt(WriteStep::Create, "inventory.txt");  // the temporary cannot be made
    EXPECT_FALSE(writeFileWhole("timer/inventory.txt", "0\t"));
    EXPECT_EQ(readFile("timer/inventory.txt"), "100\t");
    // A missing directory makes the write fail; the writer does not create it.
    EXPECT_FALSE(writeFileWhole("no-such-dir/file.txt", "x"));
}

// Names in `dir` other than `keep`: what a write left behind.
std::vector<std::string> leftovers(const std::string& dir, const std::string& keep) {
    // The iterator does not descend into subdirectories and gives entries in no fixed order, so
    // callers compare only the size or an empty list. An empty `keep` matches no entry, which
    // makes the result a full listing of `dir`.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        if (entry.path().filename() != keep) names.push_back(entry.path().filename().string());
    return names;
}

struct StepCase {
    const char* name;
    WriteStep step;
    bool replaced;  // the new bytes stand in the file although the write failed
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// StepCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class FileWriterFault : public ::testing::TestWithParam<StepCase> {};

TEST_P(FileWriterFault, AnyFailingStepIsAFailedWriteAndLeavesNoTemporary) {
    ScratchDir dir;
    std::filesystem::create_directory("timer");
    ASSERT_TRUE(writeFileWhole("timer/inventory.txt", "100\t"));
    // Built after the setup write, so that write runs without an injected fault and failures()
    // counts only the second one.
    InjectedWriteFaults faults;
    faults.failAt(GetParam().step, "inventory.txt", ENOSPC);
    Done written = writeFileWhole("timer/inventory.txt", "0\t");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.problem().message, std::strerror(ENOSPC)) << "the failing step's reason";
    // Rename is the dividing point: a fault up to and including it leaves "100\t", while a failed
    // SyncDirectory comes after the new name is in place, so the call reports failure and yet the
    // file reads "0\t".
    EXPECT_EQ(readFile("timer/inventory.txt"), GetParam().replaced ? "0\t" : "100\t");
    EXPECT_EQ(leftovers("timer", "inventory.txt"), std::vector<std::string>{});
    // Shows that the fault really fired, so the failure above comes from the chosen step and not
    // from something else.
    EXPECT_EQ(faults.failures(), 1);
}

// The last argument turns each case's name into the test suffix, which must be unique and made of
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, FileWriterFault,
                         ::testing::Values(StepCase{"Create", WriteStep::Create, false},
                                           StepCase{"Write", WriteStep::Write, false},
                                           StepCase{"SyncFile", WriteStep::SyncFile, false},
                                           StepCase{"Rename", WriteStep::Rename, false},
                                           StepCase{"SyncDirectory", WriteStep::SyncDirectory, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Files written together: each whole or not on its own, every file synced
// before any is renamed, and the directories synced after the renames.
TEST(FileWriter, FilesWrittenTogetherAreEachWholeOrNot) {
    ScratchDir dir;
    std::filesystem::create_directory("timer");
    ASSERT_TRUE(writeFileWhole("b.txt", "old b"));
    InjectedWriteFaults faults;
    // The fault hits the second of four files, so the results on both sides of it show that one
    // failure neither stops nor undoes the others.
    faults.failAt(WriteStep::Rename, "b.txt", ENOSPC);
    std::vector<Done> written =
        writeFilesWhole({{"a.txt", "new a"}, {"b.txt", "new b"}, {"timer/c.txt", "new c"}, {"no-such-dir/d.txt", "d"}});
    // Must be an ASSERT, since the lines below index up to written[3].
    ASSERT_EQ(written.size(), 4u);
    EXPECT_TRUE(written[0]);
    ASSERT_FALSE(written[1]);
    EXPECT_EQ(written[1].problem().message, std::strerror(ENOSPC));
    EXPECT_TRUE(written[2]);
    EXPECT_FALSE(written[3]);
    EXPECT_EQ(readFile("a.txt"), "new a");
    EXPECT_EQ(readFile("b.txt"), "old b");
    EXPECT_EQ(readFile("timer/c.txt"), "new c");
    EXPECT_EQ(leftovers(".", "").size(), 3u) << "a.txt, b.txt, timer: no temporary left";
    EXPECT_EQ(leftovers("timer", "c.txt"), std::vector<std::string>{});
    using S = WriteStep;
    // Three creates for four files: the one in the missing directory fails before its Create step
    // is recorded. The failed rename of b.txt is still listed. Two directory syncs serve three
    // files, because a.txt and b.txt share one directory.
    EXPECT_EQ(faults.steps(), (std::vector<S>{S::Create, S::Write, S::Create, S::Write, S::Create, S::Write,
                                              S::SyncFile, S::SyncFile, S::SyncFile, S::Rename, S::Rename, S::Rename,
                                              S::SyncDirectory, S::SyncDirectory}));
}

TEST(FileWriter, SyncsTheFileAndItsDirectoryUnlessToldNotTo) {
    ScratchDir dir;
    // With no fault set, this object only records the steps.
    InjectedWriteFaults faults;
    ASSERT_TRUE(writeFileWhole("a.txt", "synced"));
    using S = WriteStep;
    EXPECT_EQ(faults.steps(), (std::vector<S>{S::Create, S::Write, S::SyncFile, S::Rename, S::SyncDirectory}));
    ASSERT_TRUE(writeFileWhole("a.txt", "not synced", false));
    // The record runs on across both calls: five steps from the synced write, then Create, Write
    // and Rename from the unsynced one, making 8.
    EXPECT_EQ(faults.steps().size(), 8u);
    EXPECT_EQ(faults.steps().back(), S::Rename);
    EXPECT_EQ(readFile("a.txt"), "not synced");
}

TEST(FileWriter, AFinalNameThatIsALinkOrADirectoryIsRefusedNeverFollowed) {
    ScratchDir dir;
    OutsideFile victim;
    std::filesystem::create_directory("timer");
    std::filesystem::create_symlink(victim.path(), "sale_1.txt");
    std::filesystem::create_symlink(victim.dir() + "/new.txt", "sale_2.txt");  // dangling
    std::filesystem::create_directory("sale_3.txt");
    // Here the link is the parent directory and not the final name; the two paths below it must be
    // refused as well.
    std::filesystem::create_symlink(victim.dir(), "elsewhere");
    for (const char* name : {"sale_1.txt", "sale_2.txt", "sale_3.txt", "elsewhere/victim.txt", "elsewhere/x.txt"})
        EXPECT_FALSE(writeFileWhole(name, "overwritten")) << name;
    EXPECT_TRUE(victim.untouched());
    // A plain rename would replace the link itself and leave its target alone, so untouched() is
    // not enough to prove the refusal.
    EXPECT_TRUE(std::filesystem::is_symlink("sale_1.txt"));
    EXPECT_TRUE(std::filesystem::is_directory("sale_3.txt"));
    EXPECT_EQ(leftovers(".", "").size(), 5u) << "no temporary left";
}

TEST(FileWriter, ALinkPlantedAtTheTemporaryIsNeverOpened) {
    ScratchDir dir;
    OutsideFile victim;
    InjectedWriteFaults faults;
    int planted = 0;
    // Runs before each step with the path about to be used, so the link takes the exact temporary
    // name chosen. Three names are spoiled this way and the fourth attempt succeeds.
    faults.beforeStep = [&](WriteStep step, const std::string& path) {
        if (step == WriteStep::Create && planted < 3) {  // the name is taken just before the writer opens it
            std::filesystem::create_symlink(victim.path(), path);
            ++planted;
        }
    };
    ASSERT_TRUE(writeFileWhole("a.txt", "mine"));
    EXPECT_EQ(readFile("a.txt"), "mine");
    EXPECT_TRUE(victim.untouched());
    EXPECT_EQ(leftovers(".", "a.txt").size(), 3u) << "the three planted links, nothing else";

    // The counter stays below 3 for over a million creates, so the call can return only if the
    // writer limits its own attempts.
    planted = -1000000;  // every name it tries is taken
    EXPECT_FALSE(writeFileWhole("a.txt", "again"));
    EXPECT_EQ(readFile("a.txt"), "mine");
    EXPECT_TRUE(victim.untouched());
}

TEST(FileWriter, StaleTemporariesOfTheTerminalAloneAreRemoved) {
    ScratchDir dir;
    OutsideFile victim;
    std::filesystem::create_directory("timer");
    ASSERT_TRUE(writeFileWhole("timer/inventory.txt", "7\t"));
    const std::vector<std::string> stale = {".pos-sale_202612220904.txt.Ab3xY9", "timer/.pos-inventory.txt.q0Q0q0",
                                            ".pos-20261222_product.txt.ZZZZZZ"};
    for (const std::string& name : stale) writeFile(name, "half");
    std::filesystem::create_symlink(victim.path(), ".pos-x.txt.aaaaaa");
    // Near misses, each breaking one part of the pattern: a five-character suffix, no prefix, a
    // prefix not at the start, a hyphen in the suffix, a seven-character suffix, and again no
    // prefix, this time in timer.
    const std::vector<std::string> others = {".pos-a.txt.Ab3xY", "sale_1.txt.tmp", "x.pos-a.txt.Ab3xY9",
                                             ".pos-a.txt.Ab3-Y9", ".pos-.Ab3xY9x", "timer/saveTime.txt.tmp"};
    for (const std::string& name : others) writeFile(name, "theirs");
    // The name matches the pattern, but a directory must survive the cleanup.
    std::filesystem::create_directory(".pos-d.txt.ABCDEF");
    removeStaleTemporaries();
    for (const std::string& name : stale) EXPECT_FALSE(std::filesystem::exists(name)) << name;
    // Asks about the link itself; exists() would follow it and answer for the target.
    EXPECT_FALSE(std::filesystem::is_symlink(".pos-x.txt.aaaaaa"));
    EXPECT_TRUE(victim.untouched());
    for (const std::string& name : others) EXPECT_EQ(readFile(name), "theirs") << name;
    EXPECT_TRUE(std::filesystem::is_directory(".pos-d.txt.ABCDEF"));
    EXPECT_EQ(readFile("timer/inventory.txt"), "7\t");
}

}  // namespace
