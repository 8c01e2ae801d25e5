// One terminal per shop directory: an advisory lock held for the terminal's
// life. The kernel drops it when the process ends, however it ends.
//
// Threads: the main thread takes it at start-up, before anything of the
// shop is read or written, and it is released when the terminal ends.
#pragma once

#include <string>

#include "file_writer.h"

class ShopLock {
public:
    // Makes the directory `timer` if it is missing and takes the lock on
    // ./timer/pos.lock. False, with `error` set, when another terminal holds
    // it or the file cannot be opened.
    bool take(std::string& error);

private:
    FileDescriptor lockFile_;
};
