// Who may use a shop directory at the same time, kept by advisory locks
// (flock) on the shop's own directories: no cleaning up can delete them, and
// the kernel drops them when the process ends, however it ends.
//
//   a till     holds ./timer exclusively (one till a shop) and the shop
//              directory shared;
//   a reader   (backup, and the other commands that read the store) holds
//              the shop directory shared, beside a running till;
//   a restore  holds the shop directory exclusively: no till, no reader.
//
// A lock is only tried, never waited for.
//
// Threads: taken by the main thread before anything of the shop is read or
// written, and held until the process ends.
#pragma once

#include <string>

#include "file_writer.h"

enum class ShopUse { Till, Reader, Restore };

class ShopLock {
public:
    // Takes the locks of `use` in the shop directory `shop`. A till first
    // checks ./timer, never through a link, and makes it when it is missing
    // (madeTimer() then tells). False, with `error` set to what stands in
    // the way ("a terminal is already running in this directory"), when
    // the lock is held or ./timer is not a directory of its own; a refused
    // take leaves everything as it was.
    bool take(ShopUse use, const std::string& shop, std::string& error);

    // Whether take() made ./timer, so that a start refused later can take
    // it away again.
    bool madeTimer() const { return madeTimer_; }

private:
    FileDescriptor shop_;
    FileDescriptor timer_;
    bool madeTimer_ = false;
};

// Whether a restore holds the shop directory `shop` now: the only holder a
// reader's shared lock can be refused for, so that a command refused its
// reader's lock may try again later. Takes and gives back a shared lock.
bool restoreHoldsShop(const std::string& shop);
