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
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <map>

#include "browser_support.h"
#include "report_fixture.h"
#include "report_page.h"
#include "report_view.h"
#include "support.h"

namespace {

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
