// Test support for the receipt printer. See printer_double.h.
#include "printer_double.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

// ---- the printer played by the test ------------------------------------------------

namespace {

// The message ends with errno's number, so call it right after the failed call, before anything
// else can set errno.
[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what + ": " + std::to_string(errno)); }

// Port 0 asks the kernel for a free port when this address is bound.
sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// The listener's queue: how many connections wait in it, and how many fit
// before it counts as full.
std::pair<unsigned, unsigned> queueOf(int listener) {
    tcp_info info{};
    socklen_t length = sizeof info;
    if (::getsockopt(listener, IPPROTO_TCP, TCP_INFO, &info, &length) != 0) fail("TCP_INFO");
    return {info.tcpi_unacked, info.tcpi_sacked};  // for a listener: the queue's length and its limit
}

}  // namespace

// How far it goes depends on the mode. NOT_LISTENING stops after the bind, NEVER_ACCEPTS after its
// queue is full, and the others start the serving thread last, when the fields it uses are set.
PrinterDouble::PrinterDouble(Mode mode, Paper paper, std::size_t closeAfter)
    : mode_(mode), paper_(paper), closeAfter_(closeAfter) {
    // Only the destructor writes to this and nobody reads it, so once written it stays readable
    // and the serving thread's poll cannot miss it.
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (wake_ < 0 || listener_ < 0) fail("printer double: socket");
    if (mode == Mode::NEVER_READS) {  // inherited by what it accepts
        int small = 4096;
        ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in address = loopback(0);
    socklen_t length = sizeof address;
    // getsockname overwrites the 0 in `address` with the port the kernel chose.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        fail("printer double: bind");
    port_ = ntohs(address.sin_port);
    // The bound socket keeps the port reserved, so comeBack() can listen later on the address
    // already handed out.
    if (mode == Mode::NOT_LISTENING) return;
    if (::listen(listener_, mode == Mode::NEVER_ACCEPTS ? 1 : 16) != 0) fail("printer double: listen");
    if (mode == Mode::NEVER_ACCEPTS) {
        // Connections the double never accepts fill its queue; the kernel
        // then drops every new one's SYN, so a connect waits unanswered.
        for (;;) {
            // The queue counts as full only above its limit. With a limit of 1, fillers are added
            // at lengths 0 and 1, and the loop ends at 2.
            auto [waiting, limit] = queueOf(listener_);
            if (waiting > limit) break;
            int filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in to = loopback(port_);
            if (filler < 0 || ::connect(filler, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
                fail("printer double: filling the queue");
            fillers_.push_back(filler);
            // connect can return before the listener has counted the connection. Going round on
            // the old count could start one filler too many, and its blocking connect would hang.
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (queueOf(listener_).first == waiting) {
                if (std::chrono::steady_clock::now() > deadline) fail("printer double: the queue does not fill");
                ::poll(nullptr, 0, 1);
            }
        }
        return;
    }
    thread_ = std::thread([this] { serve(); });
}

// The thread is woken and joined before any descriptor is closed, so none goes away under its poll
// and no lock is needed here. A double that never served has no thread to join.
PrinterDouble::~PrinterDouble() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
        thread_.join();
    }
    // Connections already closed have fd -1. Those that HOLDS kept open after the sender's end are
    // closed here.
    for (Connection& connection : connections_)
        if (connection.fd >= 0) ::close(connection.fd);
    for (int filler : fillers_) ::close(filler);
    if (listener_ >= 0) ::close(listener_);
    if (wake_ >= 0) ::close(wake_);
}

std::string PrinterDouble::address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> PrinterDouble::connections() const {
    // The serving thread may be appending to these strings, so they are copied under the lock.
    std::lock_guard<std::mutex> hold(lock_);
    std::vector<std::string> bytes;
    for (const Connection& connection : connections_) bytes.push_back(connection.bytes);
    return bytes;
}

bool PrinterDouble::waitAccepted(std::size_t count, std::chrono::seconds limit) const {
    std::unique_lock<std::mutex> hold(lock_);
    // Connections are never removed from the list, so `count` is a total since construction, not
    // the number now open. False means the limit passed first.
    return changed_.wait_for(hold, limit, [&] { return connections_.size() >= count; });
}

bool PrinterDouble::waitEnded(std::size_t count, std::chrono::seconds limit) const {
    std::unique_lock<std::mutex> hold(lock_);
    return changed_.wait_for(hold, limit, [&] {
        // A connection in HOLDS counts as ended once the sender has finished, though the double's
        // side is still open.
        return static_cast<std::size_t>(std::count_if(connections_.begin(), connections_.end(),
                                                      [](const Connection& c) { return c.ended; })) >= count;
    });
}

std::size_t PrinterDouble::unreadBytes() const {
    std::lock_guard<std::mutex> hold(lock_);
    std::size_t unread = 0;
    for (const Connection& connection : connections_) {
        int bytes = 0;
        // FIONREAD asks the kernel what is waiting without taking it, so the count can be
        // repeated.
        if (connection.fd >= 0 && ::ioctl(connection.fd, FIONREAD, &bytes) == 0) unread += static_cast<std::size_t>(bytes);
    }
    return unread;
}

// The lock is held throughout, so a newly started serve() waits at its first lock until the mode
// and the connections are settled.
void PrinterDouble::comeBack() {
    std::lock_guard<std::mutex> hold(lock_);
    if (mode_ == Mode::NOT_LISTENING || mode_ == Mode::NEVER_ACCEPTS) {
        if (mode_ == Mode::NOT_LISTENING && ::listen(listener_, 16) != 0) fail("printer double: listen");
        // The fillers still sit in the listener's queue, so serve() accepts them first and reads
        // their end. They show up as empty entries in connections(), ahead of later ones.
        for (int filler : fillers_) ::close(filler);  // what waits in its queue ends at once
        fillers_.clear();
        mode_ = Mode::TAKES;
        thread_ = std::thread([this] { serve(); });
        return;
    }
    if (mode_ == Mode::NEVER_READS || mode_ == Mode::HOLDS)
        for (Connection& connection : connections_)
            if (connection.fd >= 0) {
                ::close(connection.fd);
                connection.fd = -1;
                connection.ended = true;
            }
    // A thread already serving may be asleep in poll with its old list. The listener is in that
    // list in every mode, so the next connection wakes it and the round after follows the new
    // mode.
    mode_ = Mode::TAKES;
    changed_.notify_all();
}

// Each round builds the poll list under the lock, sleeps without it so that other threads can look
// in, then reads and accepts under it again.
void PrinterDouble::serve() {
    for (;;) {
        std::vector<pollfd> watched{{wake_, POLLIN, 0}, {listener_, POLLIN, 0}};
        std::vector<std::size_t> which;
        {
            std::lock_guard<std::mutex> hold(lock_);
            // Unread connections would make poll return at once, round after round, so NEVER_READS
            // leaves them out. Ended ones are left out too: in HOLDS their descriptor is open and
            // would stay readable for good.
            if (mode_ != Mode::NEVER_READS)
                for (std::size_t i = 0; i < connections_.size(); ++i)
                    if (!connections_[i].ended) {
                        watched.push_back({connections_[i].fd, POLLIN, 0});
                        // Maps a place in `watched` back to its connection. With connection 0
                        // ended and 1 and 2 open, `which` is {1, 2} and watched[3] belongs to
                        // connection 2.
                        which.push_back(i);
                    }
        }
        if (::poll(watched.data(), watched.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (watched[0].revents) return;
        std::lock_guard<std::mutex> hold(lock_);
        for (std::size_t w = 2; w < watched.size(); ++w)
            if (watched[w].revents) readFrom(connections_[which[w - 2]]);
        if (watched[1].revents) {
            // Non-blocking, so that a recv with nothing to read returns instead of stalling the
            // thread while it holds the lock.
            int fd = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd >= 0) {
                connections_.push_back({fd, "", 0, false});
                // With nothing to read, the connection is closed on accept rather than at its
                // first byte. It still counts as both accepted and ended.
                if (mode_ == Mode::CLOSES_AFTER && closeAfter_ == 0) {
                    ::close(fd);
                    connections_.back() = {-1, "", 0, true};
                }
            }
        }
        changed_.notify_all();
    }
}

// Needs lock_ held. Does one recv, and either leaves the connection open for the next round or
// marks it ended.
void PrinterDouble::readFrom(Connection& connection) {
    char buffer[64 * 1024];
    std::size_t limit = sizeof buffer;
    // Cannot go below zero, since a connection is closed on reaching closeAfter_. With 10, a first
    // read of 6 leaves a limit of 4.
    if (mode_ == Mode::CLOSES_AFTER) limit = std::min(limit, closeAfter_ - connection.bytes.size());
    ssize_t n = ::recv(connection.fd, buffer, limit, 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n > 0) {
        connection.bytes.append(buffer, static_cast<std::size_t>(n));
        // A query may arrive split over two reads. After "10 04" alone, `scanned` stays at 0; when
        // the last 04 comes the match is found there. Each position is tested once, so a query is
        // answered once.
        for (; connection.scanned + 3 <= connection.bytes.size(); ++connection.scanned) {
            if (connection.bytes.compare(connection.scanned, 3, "\x10\x04\x04") != 0 || paper_ == Paper::SILENT)
                continue;
            // The two answers differ only in the bits 0x60, which are set when the roll has ended.
            unsigned char status = paper_ == Paper::OUT ? 0x72 : 0x12;
            ::send(connection.fd, &status, 1, MSG_NOSIGNAL);
        }
        if (mode_ != Mode::CLOSES_AFTER || connection.bytes.size() < closeAfter_) return;
    }
    if (n == 0 && mode_ == Mode::HOLDS) {  // read to its end, and held open
        // The descriptor stays open; comeBack() or the destructor closes it.
        connection.ended = true;
        return;
    }
    ::close(connection.fd);  // with bytes still unread, the sender sees a reset
    // The kernel may reuse the number, so -1 keeps later code from closing someone else's
    // descriptor.
    connection.fd = -1;
    connection.ended = true;
}

// ---- what a printer prints ------------------------------------------------------------

std::vector<std::string> Printout::texts() const {
    std::vector<std::string> out;
    for (const PrintedLine& line : lines) out.push_back(line.text);
    return out;
}

namespace {

std::string hex(std::string_view bytes) {
    std::string out;
    // Unsigned, or a byte such as 0xE9 could be sign-extended and print as ffffffe9.
    for (unsigned char c : bytes) {
        char two[4];
        std::snprintf(two, sizeof two, "%02x", c);
        if (!out.empty()) out += ' ';
        out += two;
    }
    return out;
}

// CODE128 data as GS k 73 takes it: its characters and its code sets, or
// false when it is not such data.
bool readCode128(std::string_view data, PrintedBarcode& barcode) {
    // The data must open by choosing a code set. On false `barcode` may be half filled, and the
    // caller drops it.
    if (data.size() < 2 || data[0] != '{' || (data[1] != 'A' && data[1] != 'B' && data[1] != 'C')) return false;
    char set = data[1];
    barcode.codeSets = std::string(1, set);
    // Steps by two over a "{" pair and by one over a data byte. For example {C, 0x0C, 0x22, {B, 7
    // gives the data "12347" and the code sets "CB".
    for (std::size_t i = 2; i < data.size();) {
        unsigned char c = static_cast<unsigned char>(data[i]);
        if (c == '{') {
            if (i + 1 >= data.size()) return false;
            char next = data[i + 1];
            if (next == 'A' || next == 'B' || next == 'C') {
                if (next == set) return false;  // a switch to the set in force
                set = next;
                barcode.codeSets += set;
            } else if (next == '{' && set != 'C') {
                // A literal brace is sent doubled. Set C holds only digit pairs, so there it is
                // refused.
                barcode.data += '{';
            } else if (next >= '1' && next <= '4') {
                barcode.data += std::string("<FNC") + next + ">";
            } else {
                return false;
            }
            i += 2;
            continue;
        }
        if (set == 'C') {
            if (c > 99) return false;
            // One byte in set C is a number from 0 to 99 and stands for two digits, so 7 gives
            // "07".
            barcode.data += static_cast<char>('0' + c / 10);
            barcode.data += static_cast<char>('0' + c % 10);
        } else if (set == 'B') {
            if (c < 0x20 || c > 0x7F) return false;
            barcode.data += static_cast<char>(c);
        } else {
            if (c > 0x5F) return false;
            barcode.data += static_cast<char>(c);
        }
        ++i;
    }
    return true;
}

// Takes the number or its ASCII digit. For '?' the caller reports the command and keeps the
// alignment it had.
char alignOf(unsigned char n) {
    switch (n) {
    case 0: case '0': return 'L';
    case 1: case '1': return 'C';
    case 2: case '2': return 'R';
    default: return '?';
    }
}

}  // namespace

// Walks the bytes once, carrying the pending text and the bold, alignment and HRI settings from
// command to command. What it cannot read goes into `unknown`, and reading goes on unless a
// command is cut short.
Printout readPrintout(std::string_view bytes) {
    Printout out;
    std::string pending;  // text not yet printed by a line feed
    bool bold = false;
    char align = 'L';
    int hri = 0;
    auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    // With a length of 0 the entry has its message and no hex bytes.
    auto unknown = [&](std::size_t at, std::size_t length, const std::string& what) {
        out.unknown.push_back("at " + std::to_string(at) + ": " + what + " " + hex(bytes.substr(at, length)));
        out.steps.push_back("unknown");
    };
    // Unlike a line feed, this adds no line when nothing is pending.
    auto printPending = [&] {
        if (pending.empty()) return;
        out.lines.push_back({pending, bold, align});
        out.steps.push_back("line");
        pending.clear();
    };
    std::size_t i = 0;
    while (i < bytes.size()) {
        unsigned char c = byteAt(i);
        std::size_t left = bytes.size() - i;
        if (c == '\n') {
            // An empty pending text still makes a line, a blank one. The whole line gets the style
            // in force at its end.
            out.lines.push_back({pending, bold, align});
            out.steps.push_back("line");
            pending.clear();
            ++i;
        } else if (c == 0x1B || c == 0x1D || c == 0x10) {
            if (left < 2) {
                unknown(i, left, "cut short");
                break;
            }
            unsigned char what = byteAt(i + 1);
            // The length of each known command, its first two bytes included.
            std::size_t length = 0;
            // GS V has one more byte, the feed, for 65 and 66. GS k carries its data length in its
            // fourth byte, so 10 bytes of data make 14. A length byte missing at the end leaves a
            // length greater than `left`, caught below as cut short.
            if (c == 0x1B && what == '@') length = 2;
            else if (c == 0x1B && (what == 'a' || what == 'E' || what == 'd')) length = 3;
            else if (c == 0x1B && what == 'p') length = 5;
            else if (c == 0x1D && (what == 'H' || what == 'h' || what == 'w')) length = 3;
            else if (c == 0x1D && what == 'V') length = left >= 3 && (byteAt(i + 2) == 65 || byteAt(i + 2) == 66) ? 4 : 3;
            else if (c == 0x1D && what == 'k') length = left >= 4 ? 4 + byteAt(i + 3) : 4;
            else if (c == 0x10 && what == 0x04) length = 3;
            if (length == 0) {
                // The length of an unknown command is not known either, so only two bytes are
                // skipped and its arguments are read as ordinary bytes.
                unknown(i, 2, "command");
                i += 2;
                continue;
            }
            if (left < length) {
                unknown(i, left, "cut short");
                break;
            }
            unsigned char n = length > 2 ? byteAt(i + 2) : 0;
            if (c == 0x1B && what == '@') {
                // Initializing discards text that had no line feed; it is reported so that a test
                // sees the loss.
                if (!pending.empty()) unknown(i, 0, "text dropped unprinted: " + pending);
                pending.clear();
                bold = false;
                align = 'L';
                hri = 0;
                ++out.inits;
                out.steps.push_back("init");
            } else if (c == 0x1B && what == 'a') {
                if (alignOf(n) == '?') unknown(i, length, "alignment");
                else align = alignOf(n);
            } else if (c == 0x1B && what == 'E') {
                // Only the lowest bit counts, so the digit '1' (0x31) turns bold on and '0' (0x30)
                // off.
                bold = (n & 1) != 0;
            } else if (c == 0x1B && what == 'd') {
                printPending();
                out.fedLines += n;
                out.steps.push_back("feed");
            } else if (c == 0x1B && what == 'p') {
                // The pulse times are sent in units of 2 ms, so 25 means 50 ms. A wrong pin leaves
                // no kick, but still both an "unknown" and a "drawer" step.
                if (n != 0 && n != 1 && n != '0' && n != '1') unknown(i, length, "drawer pin");
                else out.kicks.push_back({(n & 1) ? 5 : 2, byteAt(i + 3) * 2, byteAt(i + 4) * 2});
                out.steps.push_back("drawer");
            } else if (c == 0x1D && what == 'H') {
                // The mask serves both forms: 2 and '2' (0x32) each give 2.
                if (n > 3 && (n < '0' || n > '3')) unknown(i, length, "HRI position");
                else hri = n & 3;
            } else if (c == 0x1D && what == 'V') {
                if (!pending.empty()) unknown(i, 0, "text before the cut without a line feed: " + pending);
                pending.clear();
                if (n == 0 || n == '0') out.cuts.push_back("full");
                else if (n == 1 || n == '1') out.cuts.push_back("partial");
                else if (n == 65) out.cuts.push_back("full after feed");
                else if (n == 66) out.cuts.push_back("partial after feed");
                else unknown(i, length, "cut");
                out.steps.push_back("cut");
            } else if (c == 0x1D && what == 'k') {
                PrintedBarcode barcode;
                barcode.hri = hri;
                barcode.align = align;
                // The data starts after the four header bytes. Only format 73 is decoded; others
                // are reported as unknown.
                if (n == 73 && readCode128(bytes.substr(i + 4, length - 4), barcode)) {
                    barcode.symbology = "CODE128";
                    out.barcodes.push_back(barcode);
                    out.steps.push_back("barcode");
                } else {
                    unknown(i, length, "barcode");
                }
            } else if (c == 0x10) {
                if (n == 4) {
                    ++out.paperQueries;
                    out.steps.push_back("query");
                } else {
                    unknown(i, length, "status query");
                }
            }
            // Known commands advance here by their full length, including those with no branch
            // above, such as the barcode's height and width.
            i += length;
        } else if (c < 0x20 || c == 0x7F) {
            // Carriage returns and tabs land here too, since only the line feed is handled.
            unknown(i, 1, "control byte");
            ++i;
        } else {
            // Bytes from 0x80 up are kept as they came, with no code page applied.
            pending += static_cast<char>(c);
            ++i;
        }
    }
    // A printer would not have printed this text yet, so it is reported and not added to the
    // lines.
    if (!pending.empty()) unknown(bytes.size(), 0, "text at the end without a line feed: " + pending);
    return out;
}
