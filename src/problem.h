// One way to say that something failed, for the project's own code: a
// Result holds a value or a Problem (what went wrong, in words a person
// reads, and its kind), in the spirit of C++23's std::expected; and the one
// printer of "pos: what: why", whose exit status follows the problem's
// kind. The till's transactions and screens keep their own ways (`key`,
// small integers).
//
// The kinds are the exit statuses a supervisor can act on: a person must
// look (1), a wrong command line (2), or try again later (75, sysexits'
// EX_TEMPFAIL, as supervisors and mail systems take it).
//
// Threads: any; nothing here keeps state.
#pragma once

#include <optional>
#include <string>
#include <utility>

enum class ProblemKind {
    FOR_A_PERSON,  // exit 1: a damaged or hostile file, a refusal, anything a person must mend
    USAGE,         // exit 2: a wrong command line
    TRY_LATER,     // exit 75: it may pass by itself (a server away, a shop held by a restore, a busy store)
};

struct Problem {
    ProblemKind kind = ProblemKind::FOR_A_PERSON;
    std::string message;  // what went wrong, to follow "pos: what: " (never a password)
};

// A problem a person must look at.
inline Problem problem(std::string message) { return {ProblemKind::FOR_A_PERSON, std::move(message)}; }
// A problem that may pass by itself.
inline Problem passingProblem(std::string message) { return {ProblemKind::TRY_LATER, std::move(message)}; }

// A value of type T, or the problem that kept it from being made.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Problem problem) : problem_(std::move(problem)) {}

    bool ok() const { return value_.has_value(); }
    explicit operator bool() const { return ok(); }
    // The value; only when ok().
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    // The problem; only when !ok().
    const Problem& problem() const { return problem_; }

private:
    std::optional<T> value_;
    Problem problem_;
};

// Something done, or the problem that kept it from being done.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Problem problem) : problem_(std::move(problem)), failed_(true) {}

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    const Problem& problem() const { return problem_; }

private:
    Problem problem_;
    bool failed_ = false;
};
using Done = Result<void>;

// The exit status of a command that met a problem of `kind`: 1, 2 or 75.
int exitStatusOf(ProblemKind kind);

// Says on standard error "pos: <what>: <why>" (the reason shown safely on
// a terminal: it may hold a store's or a server's words) and returns the
// exit status of the problem's kind.
int tellProblem(const std::string& what, const Problem& problem);
