// The command line: one table of what `pos` can be asked to do.
//
//   pos                                  runs the till in the working directory
//   pos --help | --version               prints the usage or the version
//   pos SUBCOMMAND [--option VALUE]... [OPERAND]...
//
// Each row of the table is a name, its usage text, the long options it takes
// (with or without a value, given as `--option VALUE` or `--option=VALUE`),
// how many operands, and the function that runs it. `pos SUBCOMMAND --help`
// prints that subcommand's usage and exits 0; an unknown option, a missing
// value or a wrong number of operands prints that usage on standard error
// and exits 2; any other first argument prints the general usage on standard
// error and exits 2. A subcommand that fails says why on standard error and
// exits 1.
//
// Threads: main thread, before any other thread exists.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// What a subcommand was given on the command line, checked against its row.
struct Arguments {
    std::map<std::string, std::string> options;  // by name with its dashes; "" for an option without value
    std::vector<std::string> operands;           // in order

    // Whether `name` ("--csv") was given.
    bool has(const std::string& name) const { return options.count(name) != 0; }
    // The value given for `name`, if it was given.
    std::optional<std::string> value(const std::string& name) const;
};

// Runs what the command line asks for and returns the program's exit status.
int runPos(int argc, char** argv);

// The usage texts, as --help prints them: the whole program's, and one
// subcommand's by its name ("" when there is no such subcommand).
std::string generalUsage();
std::string subcommandUsage(const std::string& name);
