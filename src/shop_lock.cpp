// Who may use a shop directory at the same time. See shop_lock.h.
#include "shop_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// Tries flock locks on the shop directory and, for a till, on its timer directory too, and turns a
// refusal into a line of text. ShopLock::take opens the shop, picks shared or exclusive by use,
// and moves the descriptors into its members only on success. On an early return the local
// descriptors close, which drops any lock already gained.
constexpr const char* BUSY_TILL = "a terminal is already running in this directory";
constexpr const char* BUSY_RESTORE = "a restore is running in this directory";
constexpr const char* BUSY_SHOP = "a terminal or another pos command is using this directory";

FileDescriptor openDirectory(const std::string& path) {
    // No trailing slash and O_NOFOLLOW: a link in the directory's place is never followed.
    return FileDescriptor(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool lock(const FileDescriptor& dir, int mode, const char* busy, const std::string& name, std::string& error) {
    if (::flock(dir.get(), mode | LOCK_NB) == 0) return true;
    // LOCK_NB makes a conflicting lock fail at once with EWOULDBLOCK; other errors get the
    // system's own text.
    error = errno == EWOULDBLOCK ? busy : "cannot lock " + name + ": " + std::strerror(errno);
    return false;
}

// "" when ./timer of `shop` is a directory or missing; otherwise why it
// cannot be the till's own.
std::string timerProblem(const std::string& timer) {
    struct stat status {};
    // A missing timer is no problem here, because take() makes it next. lstat looks at a link
    // itself, not at its target.
    if (::lstat(timer.c_str(), &status) != 0) return errno == ENOENT ? "" : "cannot use timer: " + std::string(std::strerror(errno));
    std::string kind = notDirectory(status.st_mode);
    return kind.empty() ? "" : "cannot start: timer " + kind;
}

}  // namespace

bool ShopLock::take(ShopUse use, const std::string& shop, std::string& error) {
    FileDescriptor shopDir = openDirectory(shop);
    if (!shopDir.valid()) {
        error = "cannot open the shop directory " + shop + ": " + std::strerror(errno);
        return false;
    }
    if (use == ShopUse::Restore) {
        if (!lock(shopDir, LOCK_EX, BUSY_SHOP, shop, error)) return false;
        shop_ = std::move(shopDir);
        return true;
    }
    // Shared locks coexist, so only an exclusive holder can refuse this one, hence the restore
    // message.
    if (!lock(shopDir, LOCK_SH, BUSY_RESTORE, shop, error)) return false;
    if (use == ShopUse::Reader) {
        shop_ = std::move(shopDir);
        return true;
    }
    const std::string timer = shop + "/timer";
    error = timerProblem(timer);
    if (!error.empty()) return false;
    bool made = ::mkdir(timer.c_str(), 0777) == 0;
    // EEXIST is the usual case of a later start; `made` then stays false, so this start does not
    // claim the directory.
    if (!made && errno != EEXIST) {
        error = std::string("cannot make the directory timer: ") + std::strerror(errno);
        return false;
    }
    FileDescriptor timerDir = openDirectory(timer);
    if (!timerDir.valid()) {
        error = std::string("cannot open the directory timer: ") + std::strerror(errno);
        // Only a directory made by this call is removed, and only after errno has been put into
        // the message.
        if (made) ::rmdir(timer.c_str());
        return false;
    }
    if (!lock(timerDir, LOCK_EX, BUSY_TILL, "timer", error)) return false;
    shop_ = std::move(shopDir);
    timer_ = std::move(timerDir);
    madeTimer_ = made;
    return true;
}

bool restoreHoldsShop(const std::string& shop) {
    FileDescriptor dir = openDirectory(shop);
    if (!dir.valid()) return false;
    // This descriptor is opened separately, so flock weighs it against every other open of the
    // directory, even one in this same process.
    if (::flock(dir.get(), LOCK_SH | LOCK_NB) == 0) {
        ::flock(dir.get(), LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}
