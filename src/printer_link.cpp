// The link to the receipt printer. See printer_link.h.
#include "printer_link.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "file_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// A send buffer of a few jobs: a stalled printer then holds up the send
// (which times out) instead of swallowing jobs into the kernel, and the
// count of bytes sent stays near what the printer took.
constexpr int SEND_BUFFER = 64 * 1024;

// How often a wait for something poll cannot watch (the last
// acknowledgements, a terminal's output draining) looks again.
constexpr milliseconds LOOK_AGAIN{10};

// How a wait ended.
enum class Ready { YES, TIMED_OUT, STOPPED };

// Waits until `fd` is ready for `events` (a negative `fd`: never), until
// `deadline`, or until `stopFd` is readable, whichever comes first.
Ready await(int fd, short events, Clock::time_point deadline, int stopFd) {
    for (;;) {
        pollfd watched[2] = {{fd, events, 0}, {stopFd, POLLIN, 0}};
        auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
        int n = ::poll(watched, 2, static_cast<int>(std::clamp<long long>(left, 0, 60 * 60 * 1000)));
        if (n < 0 && errno == EINTR) continue;
        if (stopFd >= 0 && watched[1].revents != 0) return Ready::STOPPED;
        if (n != 0) return Ready::YES;  // ready, or poll failed: the next call says why
        if (Clock::now() >= deadline) return Ready::TIMED_OUT;
    }
}

bool stopAsked(int stopFd) { return stopFd >= 0 && await(-1, 0, Clock::now(), stopFd) == Ready::STOPPED; }

std::string errorText(int error) {
    char buffer[256];
    return ::strerror_r(error, buffer, sizeof buffer);  // the GNU one: returns its text
}

std::string secondsText(milliseconds wait) {
    auto tenths = (wait.count() + 50) / 100;
    return std::to_string(tenths / 10) + (tenths % 10 ? "." + std::to_string(tenths % 10) : "") + " s";
}

SendResult ended(SendOutcome outcome, std::size_t sent, std::string why) { return {outcome, sent, std::move(why)}; }

SendResult stopped(std::size_t sent) { return ended(SendOutcome::STOPPED, sent, "stopped"); }

// ---- TCP ---------------------------------------------------------------------------

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
};

std::vector<Address> addressesOf(const addrinfo* list) {
    std::vector<Address> addresses;
    for (const addrinfo* a = list; a; a = a->ai_next) {
        if (a->ai_addrlen > sizeof(sockaddr_storage)) continue;
        Address address;
        std::memcpy(&address.storage, a->ai_addr, a->ai_addrlen);
        address.length = a->ai_addrlen;
        addresses.push_back(address);
    }
    return addresses;
}

// A name lookup handed to a thread of its own: whoever goes last (the
// thread, or the send that waited for it) frees it.
struct Lookup {
    std::mutex lock;
    FileDescriptor finished{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
    bool done = false;
    int status = 0;
    std::vector<Address> addresses;
};

int lookUpNow(const std::string& host, const std::string& port, int flags, std::vector<Address>& addresses) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | flags;
    addrinfo* list = nullptr;
    int status = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
    if (status == 0) {
        addresses = addressesOf(list);
        ::freeaddrinfo(list);
    }
    return status;
}

// The addresses of the place's host: an address at once, a name in a
// thread, waited for until `deadline` or the stop. Empty, with `failure`
// set, when there are none.
std::vector<Address> lookUp(const PrinterPlace& place, Clock::time_point deadline, const LinkWaits& waits,
                            SendResult& failure) {
    std::string port = std::to_string(place.port);
    std::vector<Address> addresses;
    int status = lookUpNow(place.host, port, AI_NUMERICHOST, addresses);
    if (status == EAI_NONAME) {  // a name, not an address
        auto lookup = std::make_shared<Lookup>();
        if (!lookup->finished.valid()) {
            failure = ended(SendOutcome::FAILED, 0, "cannot look up " + place.host + ": " + errorText(errno));
            return {};
        }
        try {
            std::thread([lookup, host = place.host, port] {
                std::vector<Address> found;
                int result = lookUpNow(host, port, 0, found);
                std::lock_guard<std::mutex> hold(lookup->lock);
                lookup->status = result;
                lookup->addresses = std::move(found);
                lookup->done = true;
                std::uint64_t one = 1;
                [[maybe_unused]] ssize_t n = ::write(lookup->finished.get(), &one, sizeof one);
            }).detach();
        } catch (const std::system_error& error) {
            failure = ended(SendOutcome::FAILED, 0, "cannot look up " + place.host + ": " + error.what());
            return {};
        }
        Ready ready = await(lookup->finished.get(), POLLIN, deadline, waits.stopFd);
        if (ready == Ready::STOPPED) {
            failure = stopped(0);
            return {};
        }
        std::lock_guard<std::mutex> hold(lookup->lock);
        if (!lookup->done) {
            failure = ended(SendOutcome::TIMED_OUT, 0,
                            "no address for " + place.host + " within " + secondsText(waits.connect));
            return {};
        }
        status = lookup->status;
        addresses = std::move(lookup->addresses);
    }
    if (status != 0 || addresses.empty()) {
        failure = ended(SendOutcome::FAILED, 0,
                        "cannot look up " + place.host + ": " +
                            (status == EAI_SYSTEM ? errorText(errno) : std::string(::gai_strerror(status))));
        return {};
    }
    return addresses;
}

// A socket connected to one of `addresses`, tried in turn until `deadline`;
// invalid, with `failure` set, when none could be reached.
FileDescriptor connectTo(const std::vector<Address>& addresses, const std::string& where,
                         Clock::time_point deadline, const LinkWaits& waits, SendResult& failure) {
    int lastError = ECONNREFUSED;
    for (const Address& address : addresses) {
        FileDescriptor socket(::socket(address.storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
        if (!socket.valid()) {
            lastError = errno;
            continue;
        }
        int buffer = SEND_BUFFER;
        ::setsockopt(socket.get(), SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
        int error = 0;
        if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0) {
            error = errno;
            if (error == EINPROGRESS || error == EINTR) {
                Ready ready = await(socket.get(), POLLOUT, deadline, waits.stopFd);
                if (ready == Ready::STOPPED) {
                    failure = stopped(0);
                    return {};
                }
                if (ready == Ready::TIMED_OUT) {
                    failure = ended(SendOutcome::TIMED_OUT, 0,
                                    "no connection to " + where + " within " + secondsText(waits.connect));
                    return {};
                }
                socklen_t length = sizeof error;
                if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
            }
        }
        if (error == 0) return socket;
        lastError = error;
    }
    if (lastError == ECONNREFUSED)
        failure = ended(SendOutcome::REFUSED, 0, "connection refused by " + where);
    else if (lastError == ETIMEDOUT)
        failure = ended(SendOutcome::TIMED_OUT, 0, "no connection to " + where + ": " + errorText(lastError));
    else
        failure = ended(SendOutcome::FAILED, 0, "cannot connect to " + where + ": " + errorText(lastError));
    return {};
}

// What went wrong with a connection that failed with `error`.
SendResult connectionFault(int error, std::size_t sent, std::size_t total, const std::string& where) {
    std::string part = " after " + std::to_string(sent) + " of " + std::to_string(total) + " bytes";
    if (error == EPIPE || error == ECONNRESET || error == ENOTCONN)
        return ended(SendOutcome::CLOSED, sent, where + " closed the connection" + part);
    return ended(SendOutcome::FAILED, sent, "cannot send to " + where + part + ": " + errorText(error));
}

// What went wrong with a connection that failed with `error` before the job.
SendResult queryFault(int error, const std::string& where) {
    if (error == EPIPE || error == ECONNRESET || error == ENOTCONN)
        return ended(SendOutcome::CLOSED, 0, where + " closed the connection before the job");
    return ended(SendOutcome::FAILED, 0, "cannot ask " + where + " for its paper: " + errorText(error));
}

// The bytes sent that the printer has not acknowledged yet.
int unacknowledged(int socket) {
    int bytes = 0;
    return ::ioctl(socket, SIOCOUTQ, &bytes) == 0 ? bytes : 0;
}

// A failure the connection met and poll does not tell (a reset), or 0.
int pendingError(int socket) {
    int error = 0;
    socklen_t length = sizeof error;
    return ::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) == 0 ? error : errno;
}

// Whether the printer answered the paper query with its paper out; a
// printer that does not answer in time, or answers anything but a status
// byte, is taken as fine. `failure` is set when the connection ended.
bool paperOut(int socket, const std::string& where, const LinkWaits& waits, SendResult& failure) {
    ssize_t n = ::send(socket, PAPER_QUERY.data(), PAPER_QUERY.size(), MSG_NOSIGNAL);
    if (n < 0) {
        failure = queryFault(errno, where);
        return false;
    }
    Ready ready = await(socket, POLLIN, Clock::now() + waits.status, waits.stopFd);
    if (ready == Ready::STOPPED) failure = stopped(0);
    if (ready != Ready::YES) return false;
    unsigned char answer = 0;
    n = ::recv(socket, &answer, 1, 0);
    if (n == 0) failure = queryFault(ECONNRESET, where);
    if (n < 0 && errno != EAGAIN && errno != EINTR) failure = queryFault(errno, where);
    // The paper sensor's status: bits 1 and 4 set, 0 and 7 clear; bits 5
    // and 6 set when the roll has ended (2 and 3 tell it is near its end).
    return n == 1 && (answer & 0x93) == 0x12 && (answer & 0x60) == 0x60;
}

// A socket connected to the place's printer, its name looked up and the
// connection made within the connect limit; invalid, with `failure` set,
// when there is none.
FileDescriptor openConnection(const PrinterPlace& place, const std::string& where, const LinkWaits& waits,
                              SendResult& failure) {
    Clock::time_point connectBy = Clock::now() + waits.connect;
    std::vector<Address> addresses = lookUp(place, connectBy, waits, failure);
    if (addresses.empty()) return {};
    return connectTo(addresses, where, connectBy, waits, failure);
}

// The job's bytes written to the socket `fd`, each wait for room bounded by
// the quiet limit: DONE once every byte is written.
SendResult sendBytes(int fd, std::string_view job, const std::string& where, const LinkWaits& waits) {
    std::size_t sent = 0;
    Clock::time_point quietBy = Clock::now() + waits.quiet;
    while (sent < job.size()) {
        ssize_t n = ::send(fd, job.data() + sent, job.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            quietBy = Clock::now() + waits.quiet;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return connectionFault(errno, sent, job.size(), where);
        Ready ready = await(fd, POLLOUT, quietBy, waits.stopFd);
        if (ready == Ready::STOPPED) return stopped(sent);
        if (ready == Ready::TIMED_OUT)
            return ended(SendOutcome::TIMED_OUT, sent,
                         where + " took no bytes for " + secondsText(waits.quiet) + " after " + std::to_string(sent) +
                             " of " + std::to_string(job.size()));
    }
    return ended(SendOutcome::DONE, sent, "");
}

// The end of a job of `sent` bytes, all written to the socket `fd`: the
// sending side shut down, and the printer acknowledges every byte, and
// closes (or keeps the connection until the closing wait is over).
SendResult awaitEnd(int fd, std::size_t sent, const std::string& where, const LinkWaits& waits) {
    if (::shutdown(fd, SHUT_WR) != 0) return connectionFault(errno, sent, sent, where);
    Clock::time_point closingBy = Clock::now() + waits.closing;
    bool printerClosed = false;
    bool stop = false;
    while (!stop) {
        if (!printerClosed) {
            Ready ready = await(fd, POLLIN, closingBy, waits.stopFd);
            if (ready != Ready::YES) {
                stop = ready == Ready::STOPPED;
                break;
            }
            char ignored[512];  // a late answer to the paper query
            ssize_t n = ::recv(fd, ignored, sizeof ignored, 0);
            if (n == 0) printerClosed = true;
            if (n < 0 && errno != EAGAIN && errno != EINTR) return connectionFault(errno, sent, sent, where);
            continue;
        }
        if (int error = pendingError(fd)) return connectionFault(error, sent, sent, where);
        if (unacknowledged(fd) == 0) return ended(SendOutcome::DONE, sent, "");
        Ready ready = await(-1, 0, std::min(closingBy, Clock::now() + LOOK_AGAIN), waits.stopFd);
        if (ready == Ready::STOPPED) stop = true;
        if (Clock::now() >= closingBy) break;
    }
    if (int error = pendingError(fd)) return connectionFault(error, sent, sent, where);
    if (unacknowledged(fd) == 0) return ended(SendOutcome::DONE, sent, "");
    if (stop) return stopped(sent);
    return ended(SendOutcome::TIMED_OUT, sent,
                 where + " did not take the end of the job within " + secondsText(waits.closing));
}

SendResult sendOverTcp(const PrinterPlace& place, std::string_view job, const LinkWaits& waits) {
    const std::string where = printerPlaceText(place);
    SendResult failure;
    FileDescriptor socket = openConnection(place, where, waits, failure);
    if (!socket.valid()) return failure;
    const int fd = socket.get();

    failure.why.clear();
    if (waits.status.count() > 0) {
        if (paperOut(fd, where, waits, failure)) {
            ::shutdown(fd, SHUT_RDWR);
            return ended(SendOutcome::PAPER_OUT, 0, where + " says its paper is out");
        }
        if (!failure.why.empty()) return failure;
    }
    SendResult written = sendBytes(fd, job, where, waits);
    if (!written.done()) return written;
    return awaitEnd(fd, written.sent, where, waits);
}

// ---- a path ---------------------------------------------------------------------------

// What kind of file `mode` is, for a refusal.
std::string kindOf(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISBLK(mode)) return "a block device";
    return "not a printer";
}

SendResult notAPrinter(const std::string& path, mode_t mode) {
    return ended(SendOutcome::REFUSED, 0, path + " is " + kindOf(mode) + ", not a printer's device or a file");
}

SendResult appendToRegularFile(int fd, const std::string& path, std::string_view job) {
    std::size_t sent = 0;
    while (sent < job.size()) {
        ssize_t n = ::write(fd, job.data() + sent, job.size() - sent);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0)
            return ended(SendOutcome::FAILED, sent,
                         "cannot write " + path + " after " + std::to_string(sent) + " of " +
                             std::to_string(job.size()) + " bytes: " + errorText(n < 0 ? errno : ENOSPC));
        sent += static_cast<std::size_t>(n);
    }
    return ended(SendOutcome::DONE, sent, "");
}

SendResult writeToDevice(int fd, const std::string& path, std::string_view job, const LinkWaits& waits) {
    std::size_t sent = 0;
    Clock::time_point quietBy = Clock::now() + waits.quiet;
    auto partText = [&] { return " after " + std::to_string(sent) + " of " + std::to_string(job.size()) + " bytes"; };
    while (sent < job.size()) {
        ssize_t n = ::write(fd, job.data() + sent, job.size() - sent);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            quietBy = Clock::now() + waits.quiet;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == ENODEV || errno == ENXIO))
            return ended(SendOutcome::NO_DEVICE, sent, path + " went away" + partText());
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return ended(SendOutcome::FAILED, sent, "cannot write " + path + partText() + ": " + errorText(errno));
        Ready ready = await(fd, POLLOUT, quietBy, waits.stopFd);
        if (ready == Ready::STOPPED) return stopped(sent);
        if (ready == Ready::TIMED_OUT)
            return ended(SendOutcome::TIMED_OUT, sent,
                         path + " took no bytes for " + secondsText(waits.quiet) + partText());
    }
    if (::isatty(fd)) {  // a serial line: its output drains before it is done
        Clock::time_point drainedBy = Clock::now() + waits.closing;
        for (;;) {
            int waiting = 0;
            if (::ioctl(fd, TIOCOUTQ, &waiting) != 0 || waiting == 0) break;
            if (Clock::now() >= drainedBy)
                return ended(SendOutcome::TIMED_OUT, sent,
                             path + " did not send the end of the job within " + secondsText(waits.closing));
            if (await(-1, 0, std::min(drainedBy, Clock::now() + LOOK_AGAIN), waits.stopFd) == Ready::STOPPED)
                return stopped(sent);
        }
    }
    return ended(SendOutcome::DONE, sent, "");
}

SendResult sendToPath(const PrinterPlace& place, std::string_view job, const LinkWaits& waits) {
    const std::string& path = place.path;
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    struct stat status {};
    if (!file.valid()) {
        int error = errno;
        if (::stat(path.c_str(), &status) == 0 && !S_ISREG(status.st_mode) && !S_ISCHR(status.st_mode))
            return notAPrinter(path, status.st_mode);  // a FIFO nobody reads, a socket, a directory
        if (error == ENOENT || error == ENOTDIR || error == ENODEV || error == ENXIO)
            return ended(SendOutcome::NO_DEVICE, 0, "no such device or file: " + path);
        if (error == EACCES || error == EPERM || error == EROFS || error == ELOOP)
            return ended(SendOutcome::REFUSED, 0, "cannot open " + path + ": " + errorText(error));
        return ended(SendOutcome::FAILED, 0, "cannot open " + path + ": " + errorText(error));
    }
    if (::fstat(file.get(), &status) != 0)
        return ended(SendOutcome::FAILED, 0, "cannot open " + path + ": " + errorText(errno));
    SendResult result;
    if (S_ISREG(status.st_mode)) {
        result = appendToRegularFile(file.get(), path, job);
    } else if (S_ISCHR(status.st_mode)) {
        result = writeToDevice(file.get(), path, job, waits);
        // What a serial line still holds of a job not done is dropped, so
        // that closing it does not wait for it to drain.
        if (!result.done() && ::isatty(file.get())) ::tcflush(file.get(), TCOFLUSH);
    } else {
        return notAPrinter(path, status.st_mode);
    }
    if (!file.close() && result.done())
        return ended(SendOutcome::FAILED, result.sent, "cannot write " + path + ": " + errorText(errno));
    return result;
}

}  // namespace

SendResult sendJob(const PrinterPlace& place, std::string_view job, const LinkWaits& waits) {
    if (stopAsked(waits.stopFd)) return stopped(0);
    return place.kind == PrinterPlace::Kind::TCP ? sendOverTcp(place, job, waits) : sendToPath(place, job, waits);
}
