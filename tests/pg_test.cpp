// The PostgreSQL door against a real server: connecting by URL, key=value
// and the environment, failures that never show a password, bound
// parameters, COPY in, transactions, and a server that stops mid-work.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "pg.h"
#include "pg_support.h"

namespace {

std::unique_ptr<PgConnection> connect(const std::string& conninfo) {
    std::string error;
    auto connection = PgConnection::open(conninfo, error);
    if (!connection) throw std::runtime_error("cannot connect: " + error);
    return connection;
}

// A connection to a fresh database holding `note(id int, body text)`.
std::unique_ptr<PgConnection> withNotes() {
    auto db = connect(freshDatabase());
    std::string error;
    if (!db->exec("CREATE TABLE note(id integer, body text)", error)) throw std::runtime_error(error);
    return db;
}

std::int64_t count(PgConnection& db) {
    PgResult result = db.query("SELECT count(*) FROM note");
    EXPECT_TRUE(result.ok()) << result.error();
    return result.integer(0, 0).value_or(-1);
}

// The database name from a key=value conninfo made by conninfoFor.
std::string dbnameOf(const std::string& conninfo) { return conninfo.substr(conninfo.rfind("dbname=") + 7); }

// "/tmp/x" as a URL's host: a socket directory, percent-encoded.
std::string urlHost(const std::string& socket) {
    std::string host;
    for (char c : socket) host += c == '/' ? "%2F" : std::string(1, c);
    return host;
}

// Sets environment variables for its life and puts the old values back.
class ScopedEnvironment {
public:
    explicit ScopedEnvironment(const std::vector<std::pair<std::string, std::string>>& values) {
        for (const auto& [name, value] : values) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    ~ScopedEnvironment() {
        for (const auto& [name, old] : saved_)
            old ? setenv(name.c_str(), old->c_str(), 1) : unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// ---- connecting ---------------------------------------------------------------------

TEST(PgConnection, ConnectsByKeyValueByUrlAndByTheEnvironment) {
    const PgServerPlace& server = sharedServer();
    std::string keyValue = freshDatabase();
    std::string name = dbnameOf(keyValue);
    std::string url = "postgresql://" + server.user + "@" + urlHost(server.socket) + ":" + server.port + "/" + name;
    ScopedEnvironment environment(
        {{"PGHOST", server.socket}, {"PGPORT", server.port}, {"PGUSER", server.user}, {"PGDATABASE", name}});

    for (const std::string& conninfo : {keyValue, url, std::string()}) {
        SCOPED_TRACE(conninfo);
        auto db = connect(conninfo);
        EXPECT_TRUE(db->connected());
        PgResult result = db->query("SELECT current_database(), current_user, current_setting('application_name')");
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(result.text(0, 0), name);
        EXPECT_EQ(result.text(0, 1), server.user);
        EXPECT_EQ(result.text(0, 2), "pos");
    }
}

TEST(PgConnection, FailuresGiveLibpqsMessageAndNeverThePassword) {
    const PgServerPlace& server = sharedServer();
    std::string host = urlHost(server.socket) + ":" + server.port;
    struct Case {
        std::string conninfo;
        std::string says;
    } cases[] = {
        {conninfoFor(server, "no_such_db"), "database \"no_such_db\" does not exist"},
        {"postgresql://" + server.user + ":secret-pw@" + host + "/no_such_db", "database \"no_such_db\" does not exist"},
        {"host=" + server.socket + " port=" + server.port + " password=secret-pw dbname=no_such_db", "does not exist"},
        {"host=/tmp/no-such-socket-dir port=" + server.port + " password=secret-pw", "No such file or directory"},
        // Settings libpq cannot read: its message would quote them whole.
        {"postgresql://u:secret-pw@[::1/db", "cannot read the connection settings"},
        {"postgresql://u:secret%00pw@" + host + "/db", "forbidden value %00"},
        {"password='secret-pw", "unterminated quoted string"},
        // A misspelt keyword is named; a word of the password never is.
        {"passwrod=secret-pw", "invalid connection option \"passwrod\""},
        {"postgresql://u:secret=pw@" + host + "/db?secret=1", "invalid URI query parameter: \"...\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.conninfo);
        std::string error;
        EXPECT_EQ(PgConnection::open(c.conninfo, error), nullptr);
        EXPECT_NE(error.find(c.says), std::string::npos) << error;
        EXPECT_EQ(error.find("secret"), std::string::npos) << error;
    }
}

TEST(PgConnection, TellsWhetherTheSettingsHoldAPassword) {
    struct Case {
        const char* conninfo;
        bool hasPassword;
    } cases[] = {
        {"postgresql://shop:pw@db.example/sales", true},
        {"postgres://shop:p%40ss@db.example:5433/sales?sslmode=require", true},
        {"postgresql://db.example/sales?user=shop&password=pw", true},
        {"postgresql://shop@db.example/sales", false},
        {"postgresql://shop:@db.example/sales", false},
        {"postgresql:///sales", false},
        {"host=db.example dbname=sales user=shop password=pw", true},
        {"host=db.example password='a secret with spaces'", true},
        {"host=db.example dbname=sales user=shop", false},
        {"host=db.example password=''", false},
        {"passfile=/home/shop/.pgpass host=db.example", false},
        {"", false},
        {"password='unterminated", false},
    };
    for (const auto& c : cases) EXPECT_EQ(conninfoHasPassword(c.conninfo), c.hasPassword) << c.conninfo;
}

// ---- statements -------------------------------------------------------------------------

TEST(PgQuery, ParametersAreBoundNeverPartOfTheStatement) {
    auto db = withNotes();
    const std::optional<std::string> bodies[] = {
        "'); DROP TABLE note; --", "Robert\"; DELETE FROM note; --", "größe ✓ \\ $1", "", std::nullopt,
    };
    for (std::size_t i = 0; i < std::size(bodies); ++i) {
        PgResult insert = db->query("INSERT INTO note(id, body) VALUES ($1, $2)", {std::to_string(i), bodies[i]});
        ASSERT_TRUE(insert.ok()) << insert.error();
        EXPECT_EQ(insert.affected(), 1);
        EXPECT_EQ(insert.tag(), "INSERT 0 1");
    }
    PgResult rows = db->query("SELECT id, body FROM note ORDER BY id");
    ASSERT_TRUE(rows.ok()) << rows.error();
    ASSERT_EQ(rows.rows(), static_cast<int>(std::size(bodies)));
    for (int i = 0; i < rows.rows(); ++i) {
        const auto& body = bodies[static_cast<std::size_t>(i)];
        EXPECT_EQ(rows.integer(i, 0), i);
        EXPECT_EQ(rows.isNull(i, 1), !body.has_value());
        EXPECT_EQ(rows.text(i, 1), body.value_or(""));
    }
}

TEST(PgQuery, ValuesOutsideTheResultOrNotNumbersAreEmpty) {
    auto db = connect(freshDatabase());
    PgResult result = db->query("SELECT 9223372036854775807::int8, -42, 'twelve', '12x', NULL::int, '99999999999999999999'");
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result.integer(0, 0), INT64_MAX);
    EXPECT_EQ(result.integer(0, 1), -42);
    for (int column : {2, 3, 4, 5}) EXPECT_EQ(result.integer(0, column), std::nullopt) << column;
    EXPECT_TRUE(result.isNull(1, 0));
    EXPECT_TRUE(result.isNull(0, 6));
    EXPECT_EQ(result.text(-1, 0), "");
}

TEST(PgQuery, AFailedStatementSaysWhatRanAndWhyAndTheConnectionGoesOn) {
    auto db = withNotes();
    std::string error;
    EXPECT_FALSE(db->exec("CREATE TABLE note(id integer)", error));
    EXPECT_NE(error.find("running CREATE: ERROR:  relation \"note\" already exists"), std::string::npos) << error;

    PgResult bad = db->query("SELECT * FROM no_such_table WHERE id = $1", {"1"});
    EXPECT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("running SELECT: ERROR:  relation \"no_such_table\" does not exist"),
              std::string::npos)
        << bad.error();
    EXPECT_EQ(bad.rows(), 0);
    EXPECT_FALSE(bad.connectionLost());
    EXPECT_TRUE(db->connected());

    PgResult withNul = db->query("INSERT INTO note(body) VALUES ($1)", {std::string("a\0b", 3)});
    EXPECT_NE(withNul.error().find("parameter $1 holds a NUL byte"), std::string::npos) << withNul.error();
    EXPECT_EQ(count(*db), 0);
}

// ---- COPY ----------------------------------------------------------------------------------

// Hands `rows` rows "i\tnote i\n", `perChunk` to a chunk, then DONE.
CopyProducer numberedRows(int rows, int perChunk) {
    auto next = std::make_shared<int>(0);
    return [=]() {
        if (*next >= rows) return CopyPiece{CopyPiece::DONE, ""};
        std::string chunk;
        for (int end = std::min(rows, *next + perChunk); *next < end; ++*next)
            chunk += std::to_string(*next) + "\tnote " + std::to_string(*next) + "\n";
        return CopyPiece{CopyPiece::ROWS, chunk};
    };
}

TEST(PgCopy, ManyRowsGoInAndAreKept) {
    auto db = withNotes();
    PgResult copied = db->copyIn("COPY note(id, body) FROM STDIN", numberedRows(20000, 700));
    ASSERT_TRUE(copied.ok()) << copied.error();
    EXPECT_EQ(copied.affected(), 20000);
    PgResult check = db->query("SELECT count(*), sum(id) FROM note WHERE body = 'note ' || id");
    ASSERT_TRUE(check.ok()) << check.error();
    EXPECT_EQ(check.integer(0, 0), 20000);
    EXPECT_EQ(check.integer(0, 1), 20000LL * 19999 / 2);
}

TEST(PgCopy, ACopyThatFailsKeepsNothingAndTheConnectionGoesOn) {
    struct Case {
        const char* name;
        std::string sql;
        CopyProducer producer;
        std::string says;
    } cases[] = {
        {"aborted by the producer", "COPY note(id, body) FROM STDIN",
         [rows = numberedRows(5000, 1000), calls = 0]() mutable {
             return ++calls <= 3 ? rows() : CopyPiece{CopyPiece::ABORT, "the clerk cancelled"};
         },
         "copying in (COPY): aborted: the clerk cancelled"},
        {"a row the server refuses", "COPY note(id, body) FROM STDIN",
         [calls = 0]() mutable {
             return ++calls == 1 ? CopyPiece{CopyPiece::ROWS, "1\tgood\nnot-a-number\tbad\n"}
                                 : CopyPiece{CopyPiece::DONE, ""};
         },
         "invalid input syntax for type integer"},
        {"no such table", "COPY no_such_table FROM STDIN", numberedRows(10, 10), "does not exist"},
        {"not a COPY FROM STDIN", "COPY note TO STDOUT", numberedRows(10, 10), "is not a COPY ... FROM STDIN"},
    };
    auto db = withNotes();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        PgResult copied = db->copyIn(c.sql, c.producer);
        EXPECT_FALSE(copied.ok());
        EXPECT_NE(copied.error().find(c.says), std::string::npos) << copied.error();
        EXPECT_EQ(count(*db), 0);
    }
}

TEST(PgCopy, AProducerThatThrowsEndsTheCopyFirst) {
    auto db = withNotes();
    CopyProducer throwing = [rows = numberedRows(100, 10), calls = 0]() mutable {
        if (++calls == 3) throw std::runtime_error("no more rows to be had");
        return rows();
    };
    EXPECT_THROW(db->copyIn("COPY note(id, body) FROM STDIN", throwing), std::runtime_error);
    EXPECT_TRUE(db->connected());
    EXPECT_EQ(count(*db), 0);
}

// ---- transactions -------------------------------------------------------------------------

TEST(PgTransaction, CommittedWorkIsKeptAndWorkDroppedUncommittedIsNot) {
    auto db = withNotes();
    std::string error;
    {
        auto kept = PgTransaction::begin(*db, error);
        ASSERT_TRUE(kept) << error;
        ASSERT_TRUE(db->query("INSERT INTO note(id) VALUES (1)").ok());
        ASSERT_TRUE(kept->commit(error)) << error;
    }
    {
        auto dropped = PgTransaction::begin(*db, error);
        ASSERT_TRUE(dropped) << error;
        ASSERT_TRUE(db->query("INSERT INTO note(id) VALUES (2)").ok());
    }
    PgResult ids = db->query("SELECT id FROM note");
    ASSERT_EQ(ids.rows(), 1);
    EXPECT_EQ(ids.integer(0, 0), 1);
}

TEST(PgTransaction, ACommitAfterAFailedStatementIsNoCommit) {
    auto db = withNotes();
    std::string error;
    auto transaction = PgTransaction::begin(*db, error);
    ASSERT_TRUE(transaction) << error;
    ASSERT_TRUE(db->query("INSERT INTO note(id) VALUES (1)").ok());
    EXPECT_FALSE(db->query("INSERT INTO note(id) VALUES ('one')").ok());
    EXPECT_FALSE(transaction->commit(error));
    EXPECT_NE(error.find("rolled it back"), std::string::npos) << error;
    transaction.reset();
    EXPECT_EQ(count(*db), 0);
}

// ---- a server that stops -------------------------------------------------------------------

TEST(PgPrivateServer, AConnectionAfterARestartWorksAndCommittedRowsSurvive) {
    PrivateServer server;
    std::string conninfo = freshDatabase(server.place());
    auto before = connect(conninfo);
    std::string error;
    // The test servers commit without waiting for the log; this row must
    // be on disk before the crash.
    ASSERT_TRUE(before->exec("SET synchronous_commit = on; CREATE TABLE note(id integer);"
                             "INSERT INTO note VALUES (7)",
                             error))
        << error;

    server.stopImmediately();
    PgResult lost = before->query("SELECT 1");
    EXPECT_FALSE(lost.ok());
    EXPECT_TRUE(lost.connectionLost()) << lost.error();
    EXPECT_FALSE(before->connected());

    server.start();
    auto after = connect(conninfo);
    PgResult ids = after->query("SELECT id FROM note");
    ASSERT_TRUE(ids.ok()) << ids.error();
    ASSERT_EQ(ids.rows(), 1);
    EXPECT_EQ(ids.integer(0, 0), 7);
}

TEST(PgPrivateServer, ACopyCutOffByTheServerStoppingFailsAsALostConnection) {
    PrivateServer server;
    auto db = connect(freshDatabase(server.place()));
    std::string error;
    ASSERT_TRUE(db->exec("CREATE TABLE note(id integer, body text)", error)) << error;
    CopyProducer rows = numberedRows(50000, 1000);
    CopyProducer stopping = [&, calls = 0]() mutable {
        if (++calls == 3) server.stopImmediately();
        return rows();
    };
    PgResult copied = db->copyIn("COPY note(id, body) FROM STDIN", stopping);
    EXPECT_FALSE(copied.ok());
    EXPECT_TRUE(copied.connectionLost()) << copied.error();
    EXPECT_FALSE(db->connected());
}

}  // namespace
