// The signals that ask a command beside the till to stop (SIGINT, SIGTERM),
// for the commands that wait on a server (`pos push`, `pos report`): held
// back while the command works, so that nothing is cut off half way, and
// read through a descriptor that every wait polls beside what it waits
// for, so that a stop is seen at once whatever the command waits on.
//
// Threads: made by the main thread of a command's process before any other
// thread starts (the mask is inherited), and used by that thread.
#pragma once

class StopSignals {
public:
    // Blocks SIGINT and SIGTERM and opens a descriptor they arrive on.
    StopSignals();
    // Closes the descriptor and gives back the signal mask as it was.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    // Readable from the moment a stop signal comes (it is left pending
    // until this goes); -1 when it could not be opened (the signals then
    // keep their default action).
    int fd() const { return fd_; }
    // Whether a stop signal came, looked at without waiting; once true it
    // stays true.
    bool requested();
    // Waits up to `milliseconds` for a stop signal; true when one came.
    bool waitFor(int milliseconds);
    // The signal that came (SIGINT or SIGTERM); 0 for none.
    int which() const { return signal_; }

private:
    int fd_ = -1;
    int signal_ = 0;
    bool blocked_ = false;
    unsigned char oldMask_[128] = {};  // a sigset_t, kept without including <signal.h> here
};
