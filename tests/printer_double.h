// Test support for the receipt printer: a network printer played by the
// test (a TCP listener on a free loopback port that records every byte of
// every connection and misbehaves as asked), and a reader of ESC/POS bytes
// that tells what a person would see come out of a printer.
//
// Threads: the printer serves its connections on a thread of its own; its
// methods may be called from any thread. The reader keeps no state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// ---- the printer played by the test ------------------------------------------------

class PrinterDouble {
public:
    enum class Mode {
        TAKES,          // reads every byte until the sender closes, then closes
        CLOSES_AFTER,   // reads `closeAfter` bytes of each connection, then closes it
        NEVER_READS,    // accepts and reads nothing (a small receive buffer), holds the connection
        NEVER_ACCEPTS,  // its queue of connections is full: a connect waits and is never answered
        NOT_LISTENING,  // its port is bound but not listening: a connect is refused
        HOLDS,          // reads every byte, and after the sender's end never closes its side
    };
    // How it answers the paper query (DLE EOT 4) in a connection it reads.
    enum class Paper {
        SILENT,   // never answers
        PRESENT,  // paper present
        OUT,      // the roll has ended
    };

    explicit PrinterDouble(Mode mode = Mode::TAKES, Paper paper = Paper::SILENT, std::size_t closeAfter = 0);
    ~PrinterDouble();
    PrinterDouble(const PrinterDouble&) = delete;
    PrinterDouble& operator=(const PrinterDouble&) = delete;

    int port() const { return port_; }
    // "tcp://127.0.0.1:<port>".
    std::string address() const;

    // The bytes of each connection so far, in the order they were accepted.
    std::vector<std::string> connections() const;
    // Waits (up to `limit`) until `count` connections were accepted, or
    // until `count` connections have ended (closed by either side).
    bool waitAccepted(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const;
    bool waitEnded(std::size_t count, std::chrono::seconds limit = std::chrono::seconds(30)) const;
    // NEVER_READS: the bytes waiting unread in its connections.
    std::size_t unreadBytes() const;
    // A printer that comes back: from any mode to TAKES on the same port,
    // for the connections to come (those it holds unread are closed, and
    // NEVER_ACCEPTS's queue is let go).
    void comeBack();

private:
    struct Connection {
        int fd = -1;
        std::string bytes;
        std::size_t scanned = 0;  // where the search for the paper query goes on
        bool ended = false;
    };
    void serve();
    void readFrom(Connection& connection);

    Mode mode_;
    Paper paper_;
    std::size_t closeAfter_;
    int listener_ = -1;
    std::vector<int> fillers_;  // NEVER_ACCEPTS: the connections that fill its queue
    int wake_ = -1;
    int port_ = 0;
    mutable std::mutex lock_;
    mutable std::condition_variable changed_;
    std::vector<Connection> connections_;
    std::thread thread_;
};

// ---- what a printer prints ------------------------------------------------------------

struct PrintedLine {
    std::string text;
    bool bold = false;
    char align = 'L';  // 'L', 'C' or 'R'
    bool operator==(const PrintedLine&) const = default;
};

struct PrintedBarcode {
    std::string symbology;  // "CODE128"
    std::string data;       // its characters, decoded from its code sets
    std::string codeSets;   // the sets used in order, e.g. "C" or "BCB"
    int hri = 0;            // where its characters print: 0 none, 1 above, 2 below, 3 both
    char align = 'L';
};

struct DrawerKick {
    int pin = 0;  // 2 or 5
    int onMs = 0;
    int offMs = 0;
};

struct Printout {
    // Everything in order, one word each: "init", "drawer", "line",
    // "barcode", "feed", "cut", "query", "unknown".
    std::vector<std::string> steps;
    int inits = 0;
    std::vector<PrintedLine> lines;  // the blank lines of a feed are not among them
    std::vector<PrintedBarcode> barcodes;
    std::vector<DrawerKick> kicks;
    std::vector<std::string> cuts;  // "full" or "partial", with " after feed" for GS V 65/66
    int fedLines = 0;               // by ESC d
    int paperQueries = 0;           // DLE EOT 4
    // What it could not read, as hex bytes with where they stood: a test
    // asserts there is none.
    std::vector<std::string> unknown;

    // The lines' texts alone.
    std::vector<std::string> texts() const;
};

// Reads ESC/POS `bytes` as a printer would print them.
Printout readPrintout(std::string_view bytes);
