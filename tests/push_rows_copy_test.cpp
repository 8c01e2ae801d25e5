// The rows of a push in both forms it sends them, taken back by the real
// server: in COPY's binary format (a batch's rows) and as bound arrays (the
// events the server held, sent to be compared). Each value, with every
// character the arrays escape (quotes, backslashes, braces, commas) and
// those COPY's text would (tabs, line breaks), comes back byte for byte,
// and both forms give the same rows; store times and days come back as the
// server reads them, and a day or a time of any other shape fits no row.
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

    ColumnArrays arrays(3), copied({ColumnType::TEXT, ColumnType::BIGINT, ColumnType::TEXT});
    for (std::size_t n = 0; n < AWKWARD.size(); ++n) {
        arrays.field("arrays").field(static_cast<long long>(n)).field(AWKWARD[n]).endRow();
        copied.field("copy").field(static_cast<long long>(n) - 100).field(AWKWARD[n]).endRow();
    }
    EXPECT_FALSE(copied.empty());
    PgResult inserted =
        server->query("INSERT INTO taken SELECT * FROM unnest($1::text[], $2::bigint[], $3::text[])", arrays.take());
    ASSERT_TRUE(inserted.ok()) << inserted.error();
    EXPECT_EQ(inserted.affected(), static_cast<long long>(AWKWARD.size()));
    EXPECT_TRUE(copied.fits());
    std::string text = copied.takeCopyData();
    EXPECT_TRUE(copied.empty()) << "taken, the rows are gone";
    PgResult copy = server->copyIn("COPY taken (form, n, value) FROM STDIN (FORMAT binary)", [&text, sent = false]() mutable {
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
        EXPECT_EQ(back.text(c, 2), AWKWARD[n]) << "by COPY: value " << n;
        EXPECT_FALSE(back.isNull(c, 2)) << "\\N is a value, not NULL";
    }
}

TEST(PushRowsCopy, StoreTimesAndDaysReachTheServerAsItReadsThem) {
    std::string error;
    std::unique_ptr<PgConnection> server = PgConnection::open(freshDatabase(), error);
    ASSERT_TRUE(server) << error;
    ASSERT_TRUE(server->exec("CREATE TABLE taken (at timestamp, day date)", error)) << error;
    const std::vector<std::string> times = {"2026-12-22 11:04:00", "2000-01-01 00:00:00", "1999-12-31 23:59:59",
                                            "2024-02-29 12:30:45", "2100-03-01 00:00:01", "1970-01-01 08:00:00",
                                            "9999-12-31 23:59:59", "0001-01-01 00:00:00"};
    ColumnArrays rows({ColumnType::TIMESTAMP, ColumnType::DATE});
    for (const std::string& time : times) rows.field(time).field(time.substr(0, 10)).endRow();
    ASSERT_TRUE(rows.fits());
    std::string data = rows.takeCopyData();
    PgResult copy = server->copyIn("COPY taken FROM STDIN (FORMAT binary)", [&data, sent = false]() mutable {
        if (sent) return CopyPiece{CopyPiece::DONE, {}};
        sent = true;
        return CopyPiece{CopyPiece::ROWS, data};
    });
    ASSERT_TRUE(copy.ok()) << copy.error();
    PgResult back = server->query("SELECT to_char(at, 'YYYY-MM-DD HH24:MI:SS'), to_char(day, 'YYYY-MM-DD') FROM taken");
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back.rows(), static_cast<int>(times.size()));
    for (int n = 0; n < back.rows(); ++n) {
        EXPECT_EQ(back.text(n, 0), times[static_cast<std::size_t>(n)]);
        EXPECT_EQ(back.text(n, 1), times[static_cast<std::size_t>(n)].substr(0, 10));
    }

    for (const char* unfit : {"2026-02-29 10:00:00", "2026-13-01 10:00:00", "2026-12-32 10:00:00",
                              "2026-12-22T11:04:00", "2026-12-22 24:00:00", "2026-12-22 11:60:00", "2026-12-22 11:04",
                              "2026-12-22 11:04:00.5", "+026-12-22 11:04:00", " 2026-12-22 11:04:00", ""}) {
        ColumnArrays time({ColumnType::TIMESTAMP});
        time.field(unfit).endRow();
        EXPECT_FALSE(time.fits()) << unfit;
    }
    for (const char* unfit : {"2026-02-29", "20261222", "2026-1-22", "2026-12-22 ", "0000-00-00"}) {
        ColumnArrays day({ColumnType::DATE});
        day.field(unfit).endRow();
        EXPECT_FALSE(day.fits()) << unfit;
    }
    ColumnArrays number({ColumnType::TEXT});
    number.field(7LL).endRow();
    EXPECT_FALSE(number.fits()) << "a number where the column holds text";
}

}  // namespace
