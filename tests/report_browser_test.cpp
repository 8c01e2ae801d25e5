// The owner's report's page in a real browser: Debian's chromium, headless,
// opens a sample page from a scratch directory, and the DOM it built and a
// screenshot it took are checked. Skipped where no chromium is installed
// (`scripts/deps.sh test` installs it). Chromium may take seconds to start;
// nothing here is timed but a two-minute net for a browser that hangs.
//
// docs/report-sample.png is this test's sample page: run the test with
// POS_REPORT_SAMPLE=/some/dir/report-sample.html to keep the page, then take
// its top with (one command line)
//   chromium --headless --disable-gpu --hide-scrollbars --window-size=1000,1170
//     --screenshot=/some/dir/shot.png file:///some/dir/report-sample.html
// and make it small with `pngquant --quality=70-90 --strip` (Debian's pngquant).
//
// Threads: the test's own; each chromium is a child process of the test.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <sstream>
#include <thread>

#include "report_fixture.h"
#include "report_page.h"
#include "report_view.h"
#include "support.h"

namespace {

namespace fs = std::filesystem;

// Chromium as the PATH finds it, else Debian's; "" when there is none.
std::string chromiumPath() {
    if (const char* path = std::getenv("PATH")) {
        std::istringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');) {
            std::string candidate = (dir.empty() ? "." : dir) + "/chromium";
            if (access(candidate.c_str(), X_OK) == 0) return candidate;
        }
    }
    return access("/usr/bin/chromium", X_OK) == 0 ? "/usr/bin/chromium" : "";
}

// A new directory of the test's own, removed with all in it.
class BrowserDir {
public:
    BrowserDir() {
        std::string pattern = (fs::temp_directory_path() / "pos-browser-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~BrowserDir() {
        std::error_code ignored;
        fs::remove_all(path_, ignored);
    }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

// A file's path as a file:// URL, every byte but the safe ones escaped.
std::string fileUrl(const std::string& path) {
    std::string url = "file://";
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

struct BrowserRun {
    bool ended = false;  // exited by itself with status 0
    std::string out;
    std::string err;
};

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
    std::vector<char*> argv;
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
}

// Runs headless chromium on `page` with `flags`, in a process group of its
// own, and waits for it to end; after two minutes (a net, not a measure)
// the group is killed. A fresh empty profile each time; no sandbox only as
// root, where chromium refuses to start with one.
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
    setpgid(child, child);
    int status = 0;
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(2);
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

struct Picture {
    std::size_t width = 0;
    std::size_t height = 0;
    std::vector<std::uint32_t> pixels;  // 0xRRGGBB, row by row
};

std::uint32_t bigEndian(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

int paeth(int a, int b, int c) {
    int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
    return pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
}

// Undoes each row's filter (PNG's five kinds) in place of `rows`.
bool unfilter(const std::vector<unsigned char>& raw, std::size_t height, std::size_t stride, std::size_t pixel,
              std::vector<unsigned char>& rows) {
    rows.assign(height * stride, 0);
    for (std::size_t y = 0; y < height; ++y) {
        const unsigned char* line = &raw[y * (stride + 1)];
        unsigned char* row = &rows[y * stride];
        const unsigned char* above = y > 0 ? row - stride : nullptr;
        for (std::size_t x = 0; x < stride; ++x) {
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
            row[x] = static_cast<unsigned char>(line[1 + x] + guess);
        }
    }
    return true;
}

// The pixels of an 8-bit, non-interlaced PNG in grey, grey and alpha, RGB
// or RGBA (what chromium writes); "" or why not.
std::string decodePng(const std::string& file, Picture& picture) {
    if (file.compare(0, 8, std::string("\x89PNG\r\n\x1a\n", 8)) != 0) return "not a PNG";
    std::string compressed;
    int depth = 0, type = -1, interlace = 0;
    for (std::size_t at = 8; at + 12 <= file.size();) {
        std::size_t length = bigEndian(file, at);
        std::string kind = file.substr(at + 4, 4);
        if (at + 12 + length > file.size()) return "cut short";
        if (kind == "IHDR" && length == 13) {
            picture.width = bigEndian(file, at + 8);
            picture.height = bigEndian(file, at + 12);
            depth = file[at + 16], type = file[at + 17], interlace = file[at + 20];
        }
        if (kind == "IDAT") compressed += file.substr(at + 8, length);
        if (kind == "IEND") break;
        at += 12 + length;
    }
    std::map<int, std::size_t> channelsOf{{0, 1}, {2, 3}, {4, 2}, {6, 4}};
    if (depth != 8 || interlace != 0 || !channelsOf.count(type)) return "an unread kind of PNG";
    if (picture.width == 0 || picture.height == 0 || picture.width * picture.height > 50'000'000) return "odd size";
    std::size_t channels = channelsOf[type], stride = picture.width * channels;
    std::vector<unsigned char> raw(picture.height * (stride + 1)), rows;
    uLongf size = raw.size();
    int inflated = uncompress(raw.data(), &size, reinterpret_cast<const Bytef*>(compressed.data()), compressed.size());
    if (inflated != Z_OK || size != raw.size()) return "the image data does not inflate";
    if (!unfilter(raw, picture.height, stride, channels, rows)) return "an unknown row filter";
    for (std::size_t at = 0; at < rows.size(); at += channels) {
        std::uint32_t r = rows[at], g = channels >= 3 ? rows[at + 1] : r, b = channels >= 3 ? rows[at + 2] : r;
        picture.pixels.push_back(r << 16 | g << 8 | b);
    }
    return "";
}

// ---- the tests ----------------------------------------------------------------------

const std::string HOSTILE = "<script>alert(1)</script> & \"x\"";

TEST(ReportBrowser, BuildsEveryBarWithTheReportsValuesAndRunsNoStoreText) {
    std::string chromium = chromiumPath();
    if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH or at /usr/bin/chromium";
    BrowserDir dir;
    OwnerReport report = weekOfThreeTills({"Front counter", HOSTILE, "Market stall"});
    writeFile(dir / "report.html", reportHtml(report));
    BrowserRun run = runChromium(chromium, dir, dir / "report.html", {"--dump-dom"});
    ASSERT_TRUE(run.ended) << tail(run.err);
    const std::string& dom = run.out;
    ASSERT_NE(dom.find("</html>"), std::string::npos) << tail(dom) << tail(run.err);

    std::vector<FoundTag> days = tagsOfClass(dom, "g", "day");
    std::vector<FoundTag> net = tagsOfClass(dom, "rect", "bar net");
    std::vector<FoundTag> refunds = tagsOfClass(dom, "rect", "bar refunds");
    ASSERT_EQ(days.size(), 7u);
    ASSERT_EQ(net.size(), 21u) << "three tills a day";
    ASSERT_EQ(refunds.size(), 7u);
    for (std::size_t day = 0; day < 7; ++day) {
        long long dayNet = 0, dayRefunds = 0;
        for (std::size_t till = 0; till < 3; ++till) {
            const DayFigures& figures = report.dayFigures[(6 - day) * 3 + till];
            const FoundTag& bar = net[day * 3 + till];
            EXPECT_EQ(bar["data-day"], "2026-12-" + std::to_string(16 + day));
            EXPECT_EQ(bar["data-till"], figures.till);
            EXPECT_EQ(bar["data-value"], std::to_string(figures.sales - figures.refunds));
            dayNet += figures.sales - figures.refunds;
            dayRefunds += figures.refunds;
        }
        EXPECT_EQ(days[day]["data-value"], std::to_string(dayNet));
        EXPECT_EQ(refunds[day]["data-value"], std::to_string(dayRefunds));
    }
    std::map<std::string, long long> sold;
    for (const ProductFigures& figures : report.productFigures) sold[figures.code] += figures.unitsSold;
    std::vector<FoundTag> units = tagsOfClass(dom, "rect", "bar units");
    ASSERT_EQ(units.size(), 7u);
    for (const FoundTag& bar : units) EXPECT_EQ(bar["data-value"], std::to_string(sold[bar["data-product"]]));

    EXPECT_EQ(dom.find("<script"), std::string::npos) << "the till's name stayed text";
    EXPECT_NE(dom.find("&lt;script&gt;alert(1)&lt;/script&gt; &amp; \"x\" (till-2)</li>"), std::string::npos);
}

TEST(ReportBrowser, DrawsTheSamplePageInColour) {
    std::string chromium = chromiumPath();
    if (chromium.empty()) GTEST_SKIP() << "no chromium on PATH or at /usr/bin/chromium";
    BrowserDir dir;
    std::string page = reportHtml(weekOfThreeTills());
    writeFile(dir / "report.html", page);
    if (const char* keep = std::getenv("POS_REPORT_SAMPLE")) writeFile(keep, page);
    BrowserRun run = runChromium(chromium, dir, dir / "report.html",
                                 {"--screenshot=" + (dir / "shot.png"), "--window-size=1200,900"});
    ASSERT_TRUE(run.ended) << tail(run.err);
    Picture picture;
    ASSERT_EQ(decodePng(readFile(dir / "shot.png"), picture), "");
    EXPECT_EQ(picture.width, 1200u);
    EXPECT_EQ(picture.height, 900u);
    std::map<std::uint32_t, std::size_t> colours;
    for (std::uint32_t pixel : picture.pixels) ++colours[pixel];
    std::size_t commonest = 0;
    for (const auto& [colour, count] : colours) commonest = std::max(commonest, count);
    EXPECT_GT(colours.size(), 50u) << "text and charts, not one colour";
    EXPECT_LT(commonest, picture.pixels.size() * 95 / 100);
    // The first two tills' bars, in their own colours, fill real areas.
    EXPECT_GT(colours[0x0072B2], 2000u);
    EXPECT_GT(colours[0xE69F00], 2000u);
}

}  // namespace
