// Test support for the server tests: the PostgreSQL server that CTest's
// fixture starts for the whole run (found through its state file), a fresh
// database for each test, and a private server that a test may stop and
// start again without disturbing the tests that run beside it.
//
// Threads: the test's own thread.
#pragma once

#include <string>

// Where a test server listens and whom to connect as (no password).
struct PgServerPlace {
    std::string socket;  // the socket directory
    std::string port;
    std::string user;  // a superuser
};

// The fixture's server, read from its state file once. Throws, saying how
// to start it, when the file is missing: the fixture did not run.
const PgServerPlace& sharedServer();

// A key=value conninfo for `dbname` on `server`.
std::string conninfoFor(const PgServerPlace& server, const std::string& dbname);

// A new empty database on `server`, named after the running test and this
// process so no other test has it; returns its conninfo. Throws when the
// server cannot make it. Databases are left to go with the server.
std::string freshDatabase(const PgServerPlace& server);

// The same on the fixture's server.
std::string freshDatabase();

// A server of the test's own: its own cluster in its own temporary
// directory, made and started as the fixture's is (by pg_server.sh).
class PrivateServer {
public:
    // Makes and starts it; throws with the script's output when it fails.
    PrivateServer();
    // Stops it at once and removes everything it had.
    ~PrivateServer();
    PrivateServer(const PrivateServer&) = delete;
    PrivateServer& operator=(const PrivateServer&) = delete;

    // Stops the server at once (pg_ctl stop -m immediate), as a crash
    // would; its files stay. Throws when the script fails.
    void stopImmediately();
    // Starts it again on the same data directory, socket and port. Throws
    // when it does not start.
    void start();
    // Where it listens (the same across stops and starts).
    const PgServerPlace& place() const { return place_; }

private:
    // Runs pg_server.sh `command` on this server's state file; throws with
    // its output when it fails.
    void script(const std::string& command) const;

    std::string stateDir_;  // the state file and the script's output; the server's files are elsewhere
    PgServerPlace place_;
};
