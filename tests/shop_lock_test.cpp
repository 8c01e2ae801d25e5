// Who may use a shop directory at once: one till, readers beside it, a
// restore alone, and a timer that is not a directory of its own refused.
#include <gtest/gtest.h>

#include <filesystem>

#include "shop_lock.h"
#include "support.h"

namespace {

// Each lock here is its own object in one process, so the test holds only if two ShopLock objects
// in the same process shut each other out, not just two processes.
TEST(ShopLockTest, OneTillReadersBesideItAndARestoreAlone) {
    ScratchDir dir;
    std::string error;
    {
        // The till and the reader live in this inner block. The restore after it is expected to
        // succeed, which relies on their destructors giving up the directory.
        ShopLock till;
        ASSERT_TRUE(till.take(ShopUse::Till, ".", error)) << error;
        EXPECT_TRUE(till.madeTimer());
        EXPECT_TRUE(std::filesystem::is_directory("timer")) << "made on a first start";
        EXPECT_TRUE(std::filesystem::is_empty("timer")) << "the lock is the directory itself, not a file in it";
        ShopLock second;
        EXPECT_FALSE(second.take(ShopUse::Till, ".", error));
        EXPECT_EQ(error, "a terminal is already running in this directory");
        ShopLock reader;
        EXPECT_TRUE(reader.take(ShopUse::Reader, ".", error)) << error;
        ShopLock restore;
        EXPECT_FALSE(restore.take(ShopUse::Restore, ".", error));
        EXPECT_EQ(error, "a terminal or another pos command is using this directory");
    }
    // Stays in scope through the loop, so the till and the reader are both refused by the same
    // running restore.
    ShopLock restore;
    ASSERT_TRUE(restore.take(ShopUse::Restore, ".", error)) << error;
    for (ShopUse use : {ShopUse::Till, ShopUse::Reader}) {
        ShopLock other;
        EXPECT_FALSE(other.take(use, ".", error));
        EXPECT_EQ(error, "a restore is running in this directory");
    }
}

TEST(ShopLockTest, ATimerThatIsNotADirectoryOfItsOwnIsRefusedAndLeftAlone) {
    ScratchDir dir;
    OutsideFile victim;
    std::string error;
    std::filesystem::create_symlink(victim.dir(), "timer");
    ShopLock through;
    EXPECT_FALSE(through.take(ShopUse::Till, ".", error));
    EXPECT_EQ(error, "cannot start: timer is a symbolic link, not a directory");
    EXPECT_TRUE(victim.untouched());
    // remove() takes away the symbolic link itself and not the directory it points to, which frees
    // the name for the plain file of the second half.
    std::filesystem::remove("timer");
    writeFile("timer", "a file");
    ShopLock file;
    EXPECT_FALSE(file.take(ShopUse::Till, ".", error));
    EXPECT_EQ(error, "cannot start: timer is not a directory");
}

}  // namespace
