// The command line. See cli.h.
#include "cli.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <string_view>

#include "backup.h"
#include "main.h"
#include "number_text.h"
#include "print_command.h"
#include "printer_place.h"
#include "problem.h"
#include "push.h"
#include "report.h"
#include "safe_text.h"
#include "server_schema.h"
#include "terminal.h"
#include "utf8.h"

namespace {

constexpr const char* VERSION = "pos 1.0";

// Printed by generalUsage() right after the synopsis list; the leading newline makes the blank
// line between the two. The numbers in it are plain text, so a changed default or limit has to be
// changed here by hand as well.
constexpr const char* ABOUT =
    "\n"
    "The shop's point-of-sale terminal: the clerk's touch screen and the\n"
    "customer screen side by side, sales by barcode, cash and change, refunds\n"
    "by receipt code and stock reports.\n"
    "\n"
    "It keeps the shop's files in the directory it is started in: receipts,\n"
    "refunds, reports and the daily files there, the stock and the store clock\n"
    "in ./timer. The window must be at least 145 columns wide and 24 rows high.\n"
    "\n"
    "  --printer URI  print each receipt and refund slip on an ESC/POS receipt\n"
    "                 printer and open its cash drawer on payment: tcp://HOST[:PORT]\n"
    "                 (port 9100 unless given) or the path of a device or a file\n"
    "                 (/dev/usb/lp0; a file is appended to), with ?columns=N (24 to\n"
    "                 80, 42 unless given) and &settlements=1 (print each\n"
    "                 settlement's summary); POS_PRINTER in the environment when\n"
    "                 not given. An address that cannot be read is a wrong\n"
    "                 command line (2) and the till does not start.\n";

// The name is a view, not a copy, so it has to refer to text that outlives the table; the rows use
// string literals, which do.
struct Option {
    std::string_view name;  // with its dashes: "--days"
    // When true, parse() takes the text after '=' or else the whole next word. When false, even an
    // empty value as in "--csv=" is refused.
    bool takesValue;
};

// The rows in table() are filled by position, so a field added or moved here shifts their meaning.
// New optional fields belong at the end with a default, as fewestOperands has.
struct Subcommand {
    std::string_view name;         // as typed after `pos`; "" runs the till
    std::string_view synopsis;     // its usage line after "usage: " ("pos backup FILE"); subcommands only
    std::string_view about;        // what follows the usage line in its --help
    std::vector<Option> options;
    std::size_t operands;          // how many operands it takes
    std::function<int(const Arguments&)> run;
    // The default is larger than any operand count, so parse(), which takes the smaller of this
    // and `operands`, then demands exactly `operands`. Only the print row sets it: 0 with
    // `operands` 1 allows no operand or one.
    std::size_t fewestOperands = SIZE_MAX;  // when it takes fewer than `operands`: how few
};

// The printer `--printer` or else POS_PRINTER names; false, said with
// `usage` on standard error, when it cannot be read.
bool printerOf(const Arguments& given, std::optional<PrinterPlace>& printer, const std::string& usage) {
    // The option wins over the environment. An empty POS_PRINTER counts as not set, while an empty
    // --printer value is still an address and goes to the parser. With neither, the result is true
    // and `printer` stays as the caller passed it, so true doesn't mean there is a printer.
    std::optional<std::string> address = given.value("--printer");
    if (const char* variable = std::getenv("POS_PRINTER"); !address && variable && *variable) address = variable;
    if (!address) return true;
    std::string error;
    printer = parsePrinterPlace(*address, error);
    if (printer) return true;
    // The address is text from outside, so it goes through terminalSafe() before it is echoed.
    std::fprintf(stderr, "pos: the printer %s: %s\n", terminalSafe(*address).c_str(), error.c_str());
    std::fputs(usage.c_str(), stderr);
    return false;
}

// The till, with its printer.
int runTill(const Arguments& given) {
    TillSettings settings;
    // Settled before runOnTerminal() is called, so an unreadable address is reported while the
    // terminal is still in its ordinary state.
    if (!printerOf(given, settings.printer, generalUsage())) return 2;
    // `settings` is captured by reference and lives in this frame, so the lambda may only run
    // before runTill() returns.
    return runOnTerminal([&settings](std::istream& keyboard, std::ostream& screen) {
        return runTerminal(keyboard, screen, {}, settings);
    });
}

int printHelp(const Arguments&) {
    std::fputs(generalUsage().c_str(), stdout);
    return 0;
}

int printVersion(const Arguments&) {
    std::printf("%s\n", VERSION);
    return 0;
}

// at(0) can't throw here: parse() lets this row through only with exactly one operand. The same
// holds for restore.
int runBackup(const Arguments& given) { return backupShop(given.operands.at(0)); }

int runRestore(const Arguments& given) { return restoreShop(given.operands.at(0)); }

// Shown to the user only; parse() works from the option list in table(). An option added to one
// has to be added to the other, and the choice between --store and --from is enforced in
// reportRequestOf().
constexpr const char* REPORT_SYNOPSIS =
    "pos report [--days N] [--store DIR | --from URL [--timeout SECONDS]] [--csv] [--html FILE]";

constexpr const char* REPORT_ABOUT =
    "\n"
    "The owner's report of the last N store days that have records (7 unless\n"
    "told), newest first: per day the sales, refunds and net, per product the\n"
    "units and amounts sold and refunded. It reads ./timer/pos.db of the shop\n"
    "directory it is started in, read-only, also while the till runs.\n"
    "\n"
    "  --days N     the last N store days with records\n"
    "  --store DIR  the store of the shop directory DIR instead\n"
    "  --from URL   the server the tills push to, every till in it, with each\n"
    "               till's last push and stock (a restored till is one till,\n"
    "               under its newest id); URL is a PostgreSQL URL or a\n"
    "               key=value list, or '' for POS_SERVER, else libpq's\n"
    "               environment (PGHOST, PGDATABASE, ~/.pgpass ...)\n"
    "  --timeout SECONDS  with --from, give up on a server that says nothing\n"
    "               for this long (30 unless told): a lock held there, a server\n"
    "               that stopped, a network gone silent\n"
    "  --csv        the figures as CSV, one row per day, till and product\n"
    "  --html FILE  one self-contained page of tables and charts, written whole\n"
    "\n"
    "Exit status: 0 with the report; 1 for a failure to look at (no store, a\n"
    "damaged, newer or another program's store, a server no till pushed to, a\n"
    "page that cannot be written, a server that refuses the login); 2 for a\n"
    "wrong command line; 75 to try again later (the server cannot be reached,\n"
    "the connection broke or --timeout passed, a pos restore holds the shop, or\n"
    "SIGTERM or SIGINT ended the wait).\n";

// A wrong command line, said by `why`.
Problem usageProblem(std::string why) { return {ProblemKind::USAGE, std::move(why)}; }

// Says on standard error what is wrong with the command line of `command`
// ("pos report: --days takes ..."; nothing when the usage says it all) and
// then its usage; the exit status of a wrong command line.
int refuseUsage(const std::string& command, const Problem& wrong) {
    // With the message "--days takes ..." for "report" the text is "pos report: --days takes ...",
    // a newline and then the usage. An empty message leaves the usage alone.
    std::string said = wrong.message.empty() ? "" : "pos " + command + ": " + wrong.message + "\n";
    std::fputs((said + subcommandUsage(command)).c_str(), stderr);
    return exitStatusOf(wrong.kind);
}

// A whole number of at least `least` given as `text`: digits alone, no
// sign, within int.
std::optional<int> wholeNumber(const std::string& text, int least) {
    // readInteger() moves `at` past what it read, so "7x" is refused because `at` stops at 1 of 2
    // characters. The digit test on the first character refuses a sign such as "+7". The cast is
    // needed because isdigit() is undefined for negative char values.
    std::size_t at = 0;
    std::optional<int> number = readInteger(text, at);
    if (!number || at != text.size() || !std::isdigit(static_cast<unsigned char>(text[0])) || *number < least)
        return std::nullopt;
    return number;
}

// The longest a command waits for a server that says nothing, --timeout
// SECONDS (1 to an hour); `fallback` without the option.
Result<int> timeoutOf(const Arguments& given, int fallback) {
    // The fallback is returned without a range check; only a value from the command line has to
    // lie within 1 to 3600.
    std::optional<std::string> seconds = given.value("--timeout");
    if (!seconds) return fallback;
    std::optional<int> number = wholeNumber(*seconds, 1);
    // A number too large, such as 3601, and text that is no number both fall through to the same
    // message.
    if (number && *number <= 3600) return *number;
    return usageProblem("--timeout takes a whole number of seconds, 1 to 3600");
}

// What `pos report` is asked for, its options checked.
Result<ReportRequest> reportRequestOf(const Arguments& given) {
    ReportRequest request;
    Result<int> timeout = timeoutOf(given, REPORT_QUIET_SECONDS);
    if (!timeout) return timeout.problem();
    request.timeoutSeconds = *timeout;
    // Without --days the request keeps the default that ReportRequest gives itself.
    if (std::optional<std::string> days = given.value("--days")) {
        std::optional<int> number = wholeNumber(*days, 1);
        if (!number) return usageProblem("--days takes a whole number of store days, 1 or more");
        request.days = *number;
    }
    // Tests whether the options were given, not whether they hold text, so --from '' together with
    // --store is refused too.
    if (given.has("--store") && given.has("--from"))
        return usageProblem("--store and --from name two sources; give one");
    request.store = given.value("--store");
    // An absent --from and an empty one stay different: the first is an empty optional, the second
    // an optional holding "", which still asks for a server.
    request.from = given.value("--from");
    request.csv = given.has("--csv");
    request.html = given.value("--html");
    return request;
}

// `pos report`: the command line's own checks, then the report.
int reportCommand(const Arguments& given) {
    // All options are checked before the report starts, so a wrong command line opens no store and
    // contacts no server.
    Result<ReportRequest> request = reportRequestOf(given);
    if (!request) return refuseUsage("report", request.problem());
    return runReport(*request);
}

// What `pos push` is asked for, its options checked.
Result<PushRequest> pushRequestOf(const Arguments& given) {
    // Each has() adds 0 or 1, so --watch with --status makes 2 and is refused. None of the three
    // is fine and means one ordinary push.
    int modes = given.has("--watch") + given.has("--status") + given.has("--init");
    if (modes > 1 || (given.has("--init") && given.has("--name"))) return usageProblem("");  // the usage says it
    std::optional<std::string> name = given.value("--name");
    // The limit is measured in characters rather than bytes, so a name in multi-byte letters isn't
    // cut short of it.
    if (name && characterCount(*name) > TILL_NAME_CHARACTERS)
        return usageProblem("--name takes at most " + std::to_string(TILL_NAME_CHARACTERS) + " characters");
    Result<int> timeout = timeoutOf(given, PUSH_QUIET_SECONDS);
    if (!timeout) return timeout.problem();
    // Filled by position. The three booleans stand side by side, so swapping two of them would
    // still compile and run the wrong mode.
    return PushRequest{given.value("--to"), name, given.has("--watch"), given.has("--status"), given.has("--init"),
                       *timeout};
}

// `pos push`: the command line's own checks, then the push.
int runPush(const Arguments& given) {
    Result<PushRequest> request = pushRequestOf(given);
    if (!request) return refuseUsage("push", request.problem());
    return pushShop(*request);
}

constexpr const char* BACKUP_ABOUT =
    "\n"
    "Copies the shop's store of record, ./timer/pos.db, to FILE: one consistent\n"
    "copy, also while the terminal runs, synced to disk. FILE must not exist, and\n"
    "a backup that fails leaves no file behind.\n"
    "\n"
    "Exit status: 0 done; 1 a failure to look at (a damaged store, a full disk);\n"
    "2 a wrong command line; 75 try again later (a restore holds the shop, or the\n"
    "store stayed busy for 10 seconds).\n";

constexpr const char* RESTORE_ABOUT =
    "\n"
    "Puts FILE, a backup made by pos backup, in place as the shop's store, and\n"
    "writes the stock file from it and the saved clock no earlier than its newest\n"
    "record. Only while no terminal and no other pos command uses the directory.\n"
    "Only the backup's rows are taken, each checked, into a store of this\n"
    "program's own schema; a file with anything else, or with a value the till\n"
    "never makes, is refused with its table, row and reason, and nothing changes.\n"
    "Receipts paid after the backup stay on disk but can no longer be refunded.\n"
    "The store then pushes under a new till id, so nothing is pushed twice.\n"
    "\n"
    "Exit status: 0 done; 1 refused (a file that is no good backup, a terminal or\n"
    "another pos command using the directory); 2 a wrong command line.\n";

// The 64 characters and 30 seconds are written out here, while the code takes them from
// TILL_NAME_CHARACTERS and PUSH_QUIET_SECONDS; they have to be kept in step.
constexpr const char* PUSH_ABOUT =
    "\n"
    "Sends the till's events (sales, refunds, settlements, stock changes) to the\n"
    "shop's PostgreSQL server, each exactly once, beside a running terminal or not.\n"
    "Run it in the shop directory, as the user who runs the terminal. A till id\n"
    "belongs on the server to the role that first pushed it.\n"
    "\n"
    "  --to URL      the server: a postgresql:// URL or a key=value list; without\n"
    "                it POS_SERVER, else libpq's environment (PGHOST, PGDATABASE,\n"
    "                ...). Keep a password in ~/.pgpass or PGPASSWORD, not here.\n"
    "  --name NAME   the till's name on the server, at most 64 characters\n"
    "  --watch       keep pushing as events come, until SIGTERM or SIGINT; an\n"
    "                unreachable server is tried again, up to a minute apart\n"
    "  --status      only tell how many events the server lacks\n"
    "  --init        only make or migrate the server's tables, schema pos (the\n"
    "                owner's role does, before the tills' roles push); needs no store\n"
    "  --timeout SECONDS  give up on a server that says nothing for this long\n"
    "                (30 unless told): a lock held there, a server that stopped,\n"
    "                a network gone silent\n"
    "\n"
    "Exit status: 0 done; 1 a failure a person must look at (the server holds a\n"
    "row with other content, a damaged store, a till id of another role, a newer\n"
    "schema, a server that refuses the login); 2 a wrong command line; 75 try\n"
    "again later (the server cannot be reached, the connection broke or\n"
    "--timeout passed, a restore holds the shop, or SIGTERM or SIGINT ended the\n"
    "push: the transaction in flight is cancelled). --watch goes on through the\n"
    "last kind but the signal, ends with 1 on the others, and with 0 at its\n"
    "signal.\n";

// The further lines are indented by seven spaces, the width of "usage: ", which is also the indent
// generalUsage() puts before each synopsis. The forms therefore line up in both texts.
constexpr const char* PRINT_SYNOPSIS =
    "pos print CODE [--printer URI]\n"
    "       pos print --refund CODE [--printer URI]\n"
    "       pos print --settlement DATE [--printer URI]\n"
    "       pos print --status";

constexpr const char* PRINT_ABOUT =
    "\n"
    "Prints again, from the store, the receipt paid with CODE (with its barcode),\n"
    "the refund slip of CODE or the summary of the settlement run on DATE\n"
    "(yyyymmdd, its report's date), marked COPY; the cash drawer stays shut.\n"
    "The printer is --printer's, else POS_PRINTER's (see pos --help). Beside a\n"
    "running till it waits for the till's own job to be sent first.\n"
    "--status lists the jobs the till has not printed yet: their kind, code,\n"
    "first try and last error.\n"
    "\n"
    "Exit status: 0 done; 1 no such record, a store that cannot be read; 2 a\n"
    "wrong command line (a code not of 12 digits, a date not of 8, no printer);\n"
    "75 try again later (the printer cannot be reached or did not take the job,\n"
    "or a restore holds the shop).\n";

// Declared ahead because the dependency is a circle: table() names runPrint(), and runPrint()
// looks up its own usage through find(), which reads table().
std::string usageText(const Subcommand& row);
const Subcommand* find(std::string_view name);
int runPrint(const Arguments& given);

// Every row: the till, the two answers, then the subcommands in the order
// the general usage lists them.
const std::vector<Subcommand>& table() {
    // Built on the first call and kept until the program ends, so the pointers that find() and
    // findOption() hand out stay valid.
    static const std::vector<Subcommand> rows = {
        {"", "", "", {{"--printer", true}}, 0, runTill},
        {"--help", "", "", {}, 0, printHelp},
        {"--version", "", "", {}, 0, printVersion},
        {"backup", "pos backup FILE", BACKUP_ABOUT, {}, 1, runBackup},
        {"restore", "pos restore FILE", RESTORE_ABOUT, {}, 1, runRestore},
        {"push",
         "pos push [--to URL] [--name NAME] [--watch | --status] [--timeout SECONDS]\n"
         "       pos push --init [--to URL] [--timeout SECONDS]",
         PUSH_ABOUT,
         {{"--to", true}, {"--name", true}, {"--watch", false}, {"--status", false}, {"--init", false},
          {"--timeout", true}},
         0,
         runPush},
        {"report", REPORT_SYNOPSIS, REPORT_ABOUT,
         {{"--days", true}, {"--store", true}, {"--from", true}, {"--timeout", true}, {"--csv", false}, {"--html", true}},
         0,
         reportCommand},
        {"print", PRINT_SYNOPSIS, PRINT_ABOUT,
         {{"--printer", true}, {"--refund", true}, {"--settlement", true}, {"--status", false}},
         1,
         runPrint,
         0},
    };
    return rows;
}

// Names match whole, with no abbreviations: "rep" finds nothing. An empty name finds the till's
// row, which is why runPos() handles an empty first word itself.
const Subcommand* find(std::string_view name) {
    for (const Subcommand& row : table())
        if (row.name == name) return &row;
    return nullptr;
}

// Leaves out the till, --help and --version. Their rows have no synopsis or about text, so they
// are answered with the general usage.
bool isSubcommand(const Subcommand& row) { return !row.name.empty() && !row.name.starts_with("--"); }

const Option* findOption(const Subcommand& row, std::string_view name) {
    for (const Option& option : row.options)
        if (option.name == name) return &option;
    return nullptr;
}

// Reads `words` against the row's options and operands; false on anything
// the row does not take.
bool parse(const Subcommand& row, const std::vector<std::string>& words, Arguments& given) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& word = words[i];
        // Only two dashes mark an option. A word such as "-x" is an operand, so "pos backup -x"
        // names a file of that name.
        if (!word.starts_with("--")) {
            given.operands.push_back(word);
            continue;
        }
        // Splits at the first '=' only, so "--to=host=db" gives --to the value "host=db". Without
        // an '=' the position is npos and substr() keeps the whole word.
        std::size_t equals = word.find('=');
        const Option* option = findOption(row, std::string_view(word).substr(0, equals));
        if (!option || (equals != std::string::npos && !option->takesValue)) return false;
        // Three cases: text after '=', which may be empty; else the next word, taken even if it
        // starts with dashes, so "--html --csv" names a page called "--csv"; else no word is left
        // and the line is refused. An option without a value keeps "".
        std::string value;
        if (equals != std::string::npos)
            value = word.substr(equals + 1);
        else if (option->takesValue && ++i < words.size())
            value = words[i];
        else if (option->takesValue)
            return false;
        // An option given twice keeps its last value.
        given.options[std::string(option->name)] = value;
    }
    // Operands are counted only after all words are read, so options may stand before, between or
    // after them.
    const std::size_t fewest = std::min(row.fewestOperands, row.operands);
    return given.operands.size() <= row.operands && given.operands.size() >= fewest;
}

// A subcommand's own usage.
std::string usageText(const Subcommand& row) {
    return "usage: " + std::string(row.synopsis) + "\n" + std::string(row.about);
}

// The usage a wrong command line of `row` is answered with.
std::string usageOf(const Subcommand& row) { return isSubcommand(row) ? usageText(row) : generalUsage(); }

// `pos print`: exactly one of CODE, --refund, --settlement and --status.
int runPrint(const Arguments& given) {
    // The lookup can't return null, because this function is reached through the "print" row
    // itself.
    const std::string usage = usageText(*find("print"));
    PrintAgain asked;
    // parse() checks each option alone, so the choice of exactly one is counted here. A CODE
    // operand starts the count at 1; adding --refund makes it 2, and no choice at all leaves 0,
    // both refused.
    int ways = static_cast<int>(given.operands.size());
    if (std::optional<std::string> code = given.value("--refund")) {
        asked.what = PrintAgain::REFUND;
        asked.code = *code;
        ++ways;
    }
    if (std::optional<std::string> date = given.value("--settlement")) {
        asked.what = PrintAgain::SETTLEMENT;
        asked.code = *date;
        ++ways;
    }
    // --status takes no value and is stored as "", but the optional still holds that string, so
    // the test is true whenever it was given.
    if (given.value("--status")) {
        asked.what = PrintAgain::STATUS;
        ++ways;
    }
    // With an operand alone, `what` keeps the default of PrintAgain. An operand beside --refund
    // overwrites its code here, which does no harm because `ways` is then 2 and the request is
    // refused.
    if (!given.operands.empty()) asked.code = given.operands.front();
    if (ways != 1 || (asked.what == PrintAgain::STATUS && given.value("--printer"))) {
        std::fputs(usage.c_str(), stderr);
        return 2;
    }
    // True also when no printer was named at all; asked.printer is then empty and printAgain() has
    // to deal with that.
    if (!printerOf(given, asked.printer, usage)) return 2;
    return printAgain(asked);
}

}  // namespace

std::optional<std::string> Arguments::value(const std::string& name) const {
    // An option without a value is found with "", so the result is engaged exactly when has() is
    // true; callers tell the cases apart by the optional, not by the text.
    auto found = options.find(name);
    if (found == options.end()) return std::nullopt;
    return found->second;
}

std::string generalUsage() {
    std::string usage = "usage: pos [--printer URI]\n       pos [--help | --version]\n";
    for (const Subcommand& row : table())
        if (isSubcommand(row)) usage += "       " + std::string(row.synopsis) + "\n";
    return usage + ABOUT;
}

// The lookup alone isn't enough: "" and "--help" do have rows but are no subcommands, and they
// give "" like an unknown name.
std::string subcommandUsage(const std::string& name) {
    const Subcommand* row = find(name);
    return row && isSubcommand(*row) ? usageText(*row) : "";
}

int runPos(int argc, char** argv) {
    // Skips the program's name. With argc 0 there is none to skip, and the range is empty instead
    // of running backwards.
    std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    // The till's row has no name: a command line without arguments runs it,
    // and so does one of its options.
    const bool tillOption = !words.empty() && (words.front() == "--printer" || words.front().starts_with("--printer="));
    // An empty first word, as in pos "", would match the till's nameless row and start the till,
    // so it is sent to the general usage instead.
    const Subcommand* row = words.empty() || tillOption ? find("")
                            : words.front().empty()     ? nullptr
                                                        : find(words.front());
    if (!row) {
        std::fputs(generalUsage().c_str(), stderr);
        return 2;
    }
    // Removes the subcommand's name before parsing. The till has no name word, so its --printer
    // has to stay for parse() to read.
    if (!words.empty() && !tillOption) words.erase(words.begin());
    // Asked for help, the usage goes to standard output with status 0. Only a lone --help counts:
    // with further words it reaches parse(), where no row lists it as an option, and the answer is
    // status 2.
    if (isSubcommand(*row) && words.size() == 1 && words.front() == "--help") {
        std::fputs(usageText(*row).c_str(), stdout);
        return 0;
    }
    Arguments given;
    // parse() may have filled part of `given` before it fails; the row's function runs only after
    // it succeeds and can rely on known options and a valid operand count.
    if (!parse(*row, words, given)) {
        std::fputs(usageOf(*row).c_str(), stderr);
        return 2;
    }
    return row->run(given);
}
