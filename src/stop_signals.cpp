// The stop signals of a command beside the till. See stop_signals.h.
#include "stop_signals.h"

#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

static_assert(sizeof(sigset_t) <= 128, "the kept signal mask must hold a sigset_t");

namespace {

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    sigset_t set = stopSet();
    sigset_t old;
    if (sigprocmask(SIG_BLOCK, &set, &old) != 0) return;
    std::memcpy(oldMask_, &old, sizeof old);
    blocked_ = true;
    fd_ = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd_ < 0) {  // without the descriptor, the signals must still end the command
        sigprocmask(SIG_SETMASK, &old, nullptr);
        blocked_ = false;
    }
}

StopSignals::~StopSignals() {
    if (fd_ >= 0) {
        // A signal that came is taken here, or giving the mask back would
        // end the process by it after the command said how it ended.
        signalfd_siginfo info{};
        while (::read(fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
        }
        ::close(fd_);
    }
    if (!blocked_) return;
    sigset_t old;
    std::memcpy(&old, oldMask_, sizeof old);
    sigprocmask(SIG_SETMASK, &old, nullptr);
}

bool StopSignals::requested() { return waitFor(0); }

bool StopSignals::waitFor(int milliseconds) {
    if (signal_ != 0) return true;
    if (fd_ < 0) return false;
    pollfd watched{fd_, POLLIN, 0};
    int ready;
    while ((ready = ::poll(&watched, 1, milliseconds)) < 0 && errno == EINTR) {
    }
    if (ready <= 0) return false;
    // Left pending, so the descriptor stays readable for every later wait.
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    signal_ = sigismember(&pending, SIGTERM) == 1 ? SIGTERM : SIGINT;
    return true;
}
