// The command line: what each argument runs, its usage and its exit status.
#include <gtest/gtest.h>

#include <filesystem>

#include "support.h"

namespace {

// Runs the program once per argument list and compares its status, standard output and standard
// error. The help text captured by the first run is the expected error output of the refused calls
// further down, so that run has to come first. The directory check stands last so that it covers
// all the runs before it.
TEST(CommandLine, HelpVersionAndOtherArgumentsTouchNoFile) {
    ScratchDir dir;
    Ran help = runPosCommand({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("usage: pos", 0), 0u) << help.out;
    EXPECT_NE(help.out.find("145 columns"), std::string::npos);
    EXPECT_NE(help.out.find("./timer"), std::string::npos);
    EXPECT_EQ(help.err, "");

    Ran version = runPosCommand({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "pos 1.0\n");

    for (const char* other : {"-h", "--bogus", "timer", "", "--help=x"}) {
        Ran wrong = runPosCommand({other});
        EXPECT_EQ(wrong.status, 2) << other;
        EXPECT_EQ(wrong.out, "") << other;
        EXPECT_EQ(wrong.err, help.out) << other;
    }
    // Two arguments are refused even where each is valid alone: "--help --version" ends with 2,
    // not 0.
    for (const std::vector<std::string>& two : {std::vector<std::string>{"--help", "--version"},
                                                 {"--help", "--help"}, {"--version", "x"}}) {
        Ran wrong = runPosCommand(two);
        EXPECT_EQ(wrong.status, 2) << two[0] << " " << two[1];
        EXPECT_EQ(wrong.err, help.out);
    }
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "not a file touched";
}

}  // namespace
