// The rows of a push in both forms it sends them, taken back by the real
// server: as COPY's text (a batch's rows) and as bound arrays (the events
// the server held, sent to be compared). Each value, with every
// character either form escapes (quotes, backslashes, tabs, line breaks,
// braces, commas, a NUL-free run of the rest), comes back byte for byte,
// and both forms give the same rows.
//
// Threads: the test's own; the server is the fixture's.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pg.h"
#include "pg_support.h"
#include "push_rows.h"

namespace {

const std::vector<std::string> AWKWARD = {
    "plain", "", "a \"quoted\" word", "back\\slash", "tab\there", "line\nbreak", "carriage\rreturn",
    "{braces}, and commas", "\\N", "NULL", "trailing backslash\\", "é ü 日本",
};

TEST(PushRowsCopy, BothFormsOfABatchsRowsComeBackFromTheServerByteForByte) {
    std::string error;
    std::unique_ptr<PgConnection> server = PgConnection::open(freshDatabase(), error);
    ASSERT_TRUE(server) << error;
    ASSERT_TRUE(server->exec("CREATE TABLE taken (form text, n bigint, value text)", error)) << error;

    ColumnArrays arrays(3), copied(3, ColumnArrays::Form::COPY_TEXT);
    for (std::size_t n = 0; n < AWKWARD.size(); ++n) {
        arrays.field("arrays").field(static_cast<long long>(n)).field(AWKWARD[n]).endRow();
        copied.field("copy").field(static_cast<long long>(n) - 100).field(AWKWARD[n]).endRow();
    }
    EXPECT_FALSE(copied.empty());
    PgResult inserted =
        server->query("INSERT INTO taken SELECT * FROM unnest($1::text[], $2::bigint[], $3::text[])", arrays.take());
    ASSERT_TRUE(inserted.ok()) << inserted.error();
    EXPECT_EQ(inserted.affected(), static_cast<long long>(AWKWARD.size()));
    std::string text = copied.takeCopyText();
    EXPECT_TRUE(copied.empty()) << "taken, the rows are gone";
    PgResult copy = server->copyIn("COPY taken (form, n, value) FROM STDIN", [&text, sent = false]() mutable {
        if (sent) return CopyPiece{CopyPiece::DONE, {}};
        sent = true;
        return CopyPiece{CopyPiece::ROWS, text};
    });
    ASSERT_TRUE(copy.ok()) << copy.error();
    EXPECT_EQ(copy.affected(), static_cast<long long>(AWKWARD.size()));

    PgResult back = server->query("SELECT form, n, value FROM taken ORDER BY form, n");
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back.rows(), static_cast<int>(2 * AWKWARD.size()));
    for (std::size_t n = 0; n < AWKWARD.size(); ++n) {
        int a = static_cast<int>(n), c = static_cast<int>(AWKWARD.size() + n);
        EXPECT_EQ(back.text(a, 0), "arrays");
        EXPECT_EQ(back.integer(a, 1), static_cast<long long>(n));
        EXPECT_EQ(back.text(a, 2), AWKWARD[n]) << "as arrays: value " << n;
        EXPECT_FALSE(back.isNull(a, 2));
        EXPECT_EQ(back.text(c, 0), "copy");
        EXPECT_EQ(back.integer(c, 1), static_cast<long long>(n) - 100);
        EXPECT_EQ(back.text(c, 2), AWKWARD[n]) << "as COPY's text: value " << n;
        EXPECT_FALSE(back.isNull(c, 2)) << "\\N is a value, not NULL";
    }
}

}  // namespace
