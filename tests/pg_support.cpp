// The fixture's server, fresh databases and private servers. See pg_support.h.
#include "pg_support.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "pg.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

// The key=value lines of a state file written by pg_server.sh; empty when
// there is no such file.
std::map<std::string, std::string> stateLines(const std::string& path) {
    std::map<std::string, std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) {
        std::size_t equals = line.find('=');
        if (equals != std::string::npos) lines[line.substr(0, equals)] = line.substr(equals + 1);
    }
    return lines;
}

PgServerPlace placeIn(const std::string& path) {
    auto lines = stateLines(path);
    if (lines["socket"].empty() || lines["port"].empty() || lines["user"].empty())
        throw std::runtime_error(
            "no test server: " + path +
            " is missing or incomplete. The server tests need the server that CTest's fixture starts: run them "
            "through ctest (ctest -R Pg), or start one by hand with tests/pg_server.sh start " + path);
    return {lines["socket"], lines["port"], lines["user"]};
}

std::string readAll(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Runs `program` with `arguments`, its output into `log`; its exit status,
// or -1 when it could not start or did not exit.
int run(const std::string& program, const std::vector<std::string>& arguments, const std::string& log) {
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t child = -1;
    int spawned = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return -1;
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The running test's name as a database name's middle: lower case letters,
// digits and underscores, short enough for the 63 bytes a name may have.
std::string testPart() {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = test ? std::string(test->test_suite_name()) + "_" + test->name() : "outside_a_test";
    for (char& c : name) c = std::isalnum(static_cast<unsigned char>(c)) ? static_cast<char>(std::tolower(c)) : '_';
    return name.substr(0, 40);
}

}  // namespace

const PgServerPlace& sharedServer() {
    static const PgServerPlace place = placeIn(POS_PG_STATE);
    return place;
}

std::string conninfoFor(const PgServerPlace& server, const std::string& dbname) {
    return "host=" + server.socket + " port=" + server.port + " user=" + server.user + " dbname=" + dbname;
}

std::string freshDatabase(const PgServerPlace& server) {
    static std::atomic<int> made{0};
    std::string name = "t_" + testPart() + "_" + std::to_string(getpid()) + "_" + std::to_string(++made);
    std::string error;
    auto admin = PgConnection::open(conninfoFor(server, "postgres"), error);
    if (!admin) throw std::runtime_error("the test server's superuser cannot connect: " + error);
    // A name cannot be a bound parameter; this one is made here and quoted.
    if (!admin->exec("CREATE DATABASE " + admin->quoteIdentifier(name), error))
        throw std::runtime_error("cannot make a test database: " + error);
    return conninfoFor(server, name);
}

std::string freshDatabase() { return freshDatabase(sharedServer()); }

// ---- a private server ------------------------------------------------------------

PrivateServer::PrivateServer() {
    std::string pattern = (fs::temp_directory_path() / "pos-pgstate-XXXXXX").string();
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for a private server's state");
    stateDir_ = pattern;
    try {
        script("start");
        place_ = placeIn(stateDir_ + "/server.state");
    } catch (...) {
        std::error_code ignored;
        fs::remove_all(stateDir_, ignored);
        throw;
    }
}

PrivateServer::~PrivateServer() {
    try {
        script("stop");
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
    }
    std::error_code ignored;
    fs::remove_all(stateDir_, ignored);
}

void PrivateServer::stopImmediately() { script("halt"); }

void PrivateServer::start() { script("resume"); }

void PrivateServer::script(const std::string& command) const {
    std::string log = stateDir_ + "/script.log";
    int status = run(POS_PG_SERVER_SCRIPT, {command, stateDir_ + "/server.state"}, log);
    if (status != 0)
        throw std::runtime_error("pg_server.sh " + command + " failed (status " + std::to_string(status) +
                                 "):\n" + readAll(log));
}
