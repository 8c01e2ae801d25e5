// One terminal per shop directory. See shop_lock.h.
#include "shop_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

bool ShopLock::take(std::string& error) {
    if (::mkdir("timer", 0777) != 0 && errno != EEXIST) {
        error = std::string("cannot make the directory timer: ") + std::strerror(errno);
        return false;
    }
    FileDescriptor file(::open("./timer/pos.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666));
    if (!file.valid()) {
        error = std::string("cannot open ./timer/pos.lock: ") + std::strerror(errno);
        return false;
    }
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        error = errno == EWOULDBLOCK ? "a terminal is already running in this directory"
                                     : std::string("cannot lock ./timer/pos.lock: ") + std::strerror(errno);
        return false;
    }
    lockFile_ = std::move(file);
    return true;
}
