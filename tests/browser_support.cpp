// Test support for pages in a real browser. See browser_support.h.
// Threads: the test's own.
#include "browser_support.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <thread>

#include "support.h"

namespace fs = std::filesystem;

std::string chromiumPath() {
    if (const char* path = std::getenv("PATH")) {
        std::istringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');) {
            // An empty item in PATH stands for the current directory, so "a::b" also tries
            // "./chromium" between the two.
            std::string candidate = (dir.empty() ? "." : dir) + "/chromium";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return access("/usr/bin/chromium", X_OK) == 0 ? "/usr/bin/chromium" : "";
}

BrowserDir::BrowserDir() {
    std::string pattern = (fs::temp_directory_path() / "pos-browser-XXXXXX").string();
    // mkdtemp writes the chosen name over the X's in the buffer it is given, so the path is kept
    // only after the call has succeeded.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

BrowserDir::~BrowserDir() {
    // The overload taking an error code reports a failed removal there instead of throwing, which
    // matters in a destructor.
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}

std::string fileUrl(const std::string& path) {
    std::string url = "file://";
    // Bytes are taken as unsigned because isalnum needs a non-negative value and the escape must
    // come out as two digits: a space gives %20, byte 0xC3 gives %C3.
    for (unsigned char c : path) {
        if (std::isalnum(c) || std::string_view("/-._~").find(static_cast<char>(c)) != std::string_view::npos) {
            url += static_cast<char>(c);
        } else {
            char escape[4];
            std::snprintf(escape, sizeof escape, "%%%02X", c);
            url += escape;
        }
    }
    return url;
}

namespace {

// Runs in the forked child and never returns. It leaves through _exit, so the test's exit handlers
// and buffered output are not run a second time; the nonzero 126 or 127 makes `ended` false in
// runChromium.
[[noreturn]] void startChromium(const std::vector<std::string>& arguments, const BrowserDir& dir) {
    setpgid(0, 0);
    int in = open("/dev/null", O_RDONLY);
    int out = open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open((dir / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0) _exit(126);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Its own home, so a user without one (or a shared one) changes nothing.
    setenv("HOME", dir.path().c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
    // The pointers borrow the strings in `arguments`, which live until execv replaces the process;
    // the null pointer marks the end of the list.
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

}  // namespace

BrowserRun runChromium(const std::string& chromium, const BrowserDir& dir, const std::string& page,
                       const std::vector<std::string>& flags) {
    std::string profile = dir / "profile-XXXXXX";
    if (!mkdtemp(profile.data())) throw std::runtime_error("mkdtemp failed");
    std::vector<std::string> arguments{chromium, "--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                                       "--disable-background-networking", "--disable-component-update",
                                       "--disable-sync", "--user-data-dir=" + profile};
    if (geteuid() == 0) arguments.push_back("--no-sandbox");
    arguments.insert(arguments.end(), flags.begin(), flags.end());
    arguments.push_back(fileUrl(page));
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) startChromium(arguments, dir);
    // Parent and child both set the group, since either may run first after the fork, and
    // kill(-child) below needs the group to exist.
    setpgid(child, child);
    int status = 0;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // With WNOHANG, waitpid gives 0 while the child still runs, so this polls every 50 ms. After
    // the timeout the blocking waitpid collects the child; one ended by the signal fails
    // WIFEXITED, so `ended` comes out false.
    while (waitpid(child, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > giveUp) {
            kill(-child, SIGKILL);
            waitpid(child, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(-child, SIGKILL);  // any helper it left behind in its group
    return {WIFEXITED(status) && WEXITSTATUS(status) == 0, readFile(dir / "out"), readFile(dir / "err")};
}

std::string tail(const std::string& text) { return text.size() > 3000 ? text.substr(text.size() - 3000) : text; }

// ---- reading the screenshot -----------------------------------------------------

namespace {

// The cast to unsigned char keeps a byte above 127 from being sign-extended over the others. Bytes
// 00 00 01 02 give 258. The caller makes sure that four bytes follow `at`.
std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

// Picks the neighbour closest to a + b - c, ties going to a, then b. For a=10, b=20, c=15 the
// estimate is 15, the distances are 5, 5 and 0, and c wins. Another tie order would decode wrong
// pixels.
int paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Undoes each row's filter (PNG's five kinds) in place of `rows`.
bool unfilter(const std::vector<unsigned char>& raw, std::size_t height, std::size_t stride, std::size_t pixel,
              std::vector<unsigned char>& rows) {
    rows.assign(height * stride, 0);
    for (std::size_t y = 0; y < height; ++y) {
        // A row in `raw` is one filter byte and then `stride` data bytes, hence the step of stride
        // + 1.
        const unsigned char* line = &raw[y * (stride + 1)];
        unsigned char* row = &rows[y * stride];
        const unsigned char* above = y > 0 ? row - stride : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
            // Neighbours come from `rows`, already restored, so the work must go top to bottom and
            // left to right. `a` lies one whole pixel back, which is the same channel; neighbours
            // outside the picture count as 0.
            int a = x >= pixel ? row[x - pixel] : 0, b = above ? above[x] : 0;
            int c = above && x >= pixel ? above[x - pixel] : 0;
            int guess = 0;
            switch (line[0]) {
                case 0: break;
                case 1: guess = a; break;
                case 2: guess = b; break;
                case 3: guess = (a + b) / 2; break;
                case 4: guess = paeth(a, b, c); break;
                default: return false;
            }
            // The sum wraps at 256 as the format wants: 250 + 10 is stored as 4.
            row[x] = static_cast<unsigned char>(line[1 + x] + guess);
        }
    }
    return true;
}

}  // namespace

std::string decodePng(const std::string& file, Picture& picture) {
    if (file.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return "not a PNG";
    std::string compressed;
    int depth = 0, type = -1, interlace = 0;
    // A chunk is a 4-byte length, a 4-byte kind, the data and a 4-byte checksum, so it takes 12
    // bytes more than its data.
    for (std::size_t at = 8; at + 12 <= file.size();) {
        std::size_t length = bigEndian(file, at);
        std::string kind = file.substr(at + 4, 4);
        if (at + 12 + length > file.size()) return "cut short";
        if (kind == "IHDR" && length == 13) {
            picture.width = bigEndian(file, at + 8);
            picture.height = bigEndian(file, at + 12);
            depth = file[at + 16], type = file[at + 17], interlace = file[at + 20];
        }
        // The image may be split over several IDAT chunks, which form one zlib stream and inflate
        // only when joined.
        if (kind == "IDAT") compressed += file.substr(at + 8, length);
        if (kind == "IEND") break;
        at += 12 + length;
    }
    std::map<int, std::size_t> channelsOf{{0, 1}, {2, 3}, {4, 2}, {6, 4}};
    // Without an IHDR chunk the depth is still 0, so such a file is turned away here too.
    if (depth != 8 || interlace != 0 || !channelsOf.count(type)) return "an unread kind of PNG";
    if (picture.width == 0 || picture.height == 0 || picture.width * picture.height > 50'000'000) return "odd size";
    std::size_t channels = channelsOf[type], stride = picture.width * channels;
    std::vector<unsigned char> raw(picture.height * (stride + 1)), rows;
    // `size` goes in as the room available and comes back as the bytes written. A picture 2 wide
    // and 3 high in RGB has a stride of 6 and must inflate to exactly 3 * 7 = 21 bytes.
    uLongf size = raw.size();
    int inflated = uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size());
    if (inflated != Z_OK || size != raw.size()) return "the image data does not inflate";
    if (!unfilter(raw, picture.height, stride, channels, rows)) return "an unknown row filter";
    // Grey is repeated for all three colours and alpha is dropped: 10, 20, 30 becomes 0x0A141E.
    // Pixels are appended, so the caller's picture must start with none.
    for (std::size_t at = 0; at < rows.size(); at += channels) {
        std::uint32_t r = rows[at], g = channels >= 3 ? rows[at + 1] : r, b = channels >= 3 ? rows[at + 2] : r;
        picture.pixels.push_back(r << 16 | g << 8 | b);
    }
    return "";
}
