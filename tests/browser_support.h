// Test support for pages opened in a real browser: Debian's chromium,
// headless, in a process group and a profile of its own, and a reader of
// the PNG screenshots it takes. Chromium may take seconds to start; nothing
// here is timed but a two-minute net for a browser that hangs.
//
// Threads: the test's own; each chromium is a child process of the test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Chromium as the PATH finds it, else Debian's; "" when there is none.
std::string chromiumPath();

// A new directory of the test's own, removed with all in it.
class BrowserDir {
public:
    BrowserDir();
    ~BrowserDir();
    BrowserDir(const BrowserDir&) = delete;
    BrowserDir& operator=(const BrowserDir&) = delete;
    // The path of `name` in it.
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A file's path as a file:// URL, every byte but the safe ones escaped.
std::string fileUrl(const std::string& path);

// What a run of chromium left.
struct BrowserRun {
    bool ended = false;  // exited by itself with status 0
    std::string out;
    std::string err;
};

// Runs headless chromium on `page` with `flags`, in a process group of its
// own, and waits for it to end; after two minutes (a net, not a measure)
// the group is killed. A fresh empty profile in `dir` each time; no sandbox
// only as root, where chromium refuses to start with one.
BrowserRun runChromium(const std::string& chromium, const BrowserDir& dir, const std::string& page,
                       const std::vector<std::string>& flags);

// The last 3000 bytes of `text`, for a failure's message.
std::string tail(const std::string& text);

// A decoded picture.
struct Picture {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
};

// The pixels of an 8-bit, non-interlaced PNG in grey, grey and alpha, RGB
// or RGBA (what chromium writes); "" or why not.
std::string decodePng(const std::string& file, Picture& picture);
