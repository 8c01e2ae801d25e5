// The link to the receipt printer: sends one job's bytes to a printer's
// place and says how it went, never waiting longer than its limits allow
// and never at all once the stop descriptor is readable.
//
// A job is done when every byte of it was written and, over TCP, the
// printer's side acknowledged them all after the sending side was shut down
// (shutdown(SHUT_WR), then a short wait for the printer to close). Any other
// end leaves it not done, to be sent again (marked COPY); a printer that
// resets the connection is never taken to have printed the whole job.
//
// TCP: before the job, the printer is asked for its paper sensor (DLE EOT
// 4); a printer that says its paper is out gets no byte of the job, and one
// that does not answer within a short time is taken as fine (many never
// answer). A name is looked up in a thread of its own, so that a slow name
// server never holds the send beyond its limit or the stop. A path: a
// regular file is appended to (never created), a character device (through
// links, such as /dev/serial/by-id names) written without blocking; any
// other kind of file is refused without waiting.
//
// Threads: any, and several at once; nothing is kept between jobs.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "printer_place.h"

// How long a send may wait, and what else ends a wait.
struct LinkWaits {
    // For a TCP connection to be made, the name lookup included.
    std::chrono::milliseconds connect{3000};
    // For any progress while the job's bytes go out.
    std::chrono::milliseconds quiet{5000};
    // After the last byte, for a TCP printer to close (or a terminal
    // device to drain).
    std::chrono::milliseconds closing{2000};
    // For the answer to the paper query; zero asks nothing.
    std::chrono::milliseconds status{500};
    // A descriptor that becomes readable when the program is asked to stop
    // (a signalfd, a pipe); every wait ends at once when it does. -1: none.
    int stopFd = -1;
};

enum class SendOutcome {
    DONE,       // every byte went out, and a TCP printer acknowledged them
    REFUSED,    // nothing takes jobs there: a connection refused, a path that is no printer (a directory, a FIFO), no permission
    NO_DEVICE,  // no such file or device there, or it went away
    TIMED_OUT,  // no connection, or no progress, within the limit
    CLOSED,     // the printer closed or reset the connection before the job was in
    PAPER_OUT,  // the printer says its paper is out; nothing of the job was sent
    STOPPED,    // the stop descriptor became readable
    FAILED,     // anything else: a name that is not found, a disk full, an I/O error
};

struct SendResult {
    SendOutcome outcome = SendOutcome::FAILED;
    // The job's bytes written before the end (over TCP, some of them may
    // have been lost with the connection: only done() says it printed).
    std::size_t sent = 0;
    // What went wrong, for a message: "connection refused by
    // tcp://10.0.0.5:9100"; "" when done.
    std::string why;

    bool done() const { return outcome == SendOutcome::DONE; }
};

// The paper query sent before each job over TCP (DLE EOT 4).
inline constexpr std::string_view PAPER_QUERY{"\x10\x04\x04", 3};

// Sends `job` to `place` and waits until it is done or cannot be.
SendResult sendJob(const PrinterPlace& place, std::string_view job, const LinkWaits& waits = {});
