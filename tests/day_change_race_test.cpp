// The race at the day change: sessions whose store clock stands just before
// midnight, with sales typed ahead across it, run in this process (so a
// thread checker sees the command loop and the clock thread together) on a
// wall clock that runs a tick per poll up to past midnight and slowly after.
// Every sale must be paid, the day settled once, and each sale filed in its
// own day's files and in exactly one settlement.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "main.h"
#include "support.h"

namespace {

// One second per wake for the first `fast` wakes, then one second every
// `slowEvery` wakes; a wake every millisecond. Only the clock
// thread reads it once the terminal runs.
class MidnightClock : public WallClock {
public:
    MidnightClock(long fast, long slowEvery) : fast_(fast), slowEvery_(slowEvery) {}
    std::chrono::system_clock::time_point now() override {
        long wake = wakes_.load();
        long second = wake <= fast_ ? wake : fast_ + (wake - fast_) / slowEvery_;
        return wallReading(wallTime(2030, 6, 1, 8, 0, 0)) + std::chrono::seconds(second);
    }
    void sleepFor(std::chrono::nanoseconds, std::condition_variable& wake,
                  std::unique_lock<std::mutex>& hold) override {
        wake.wait_for(hold, std::chrono::milliseconds(1));
        ++wakes_;
    }

private:
    std::atomic<long> wakes_{0};
    long fast_;
    long slowEvery_;
};

std::size_t occurrences(const std::string& text, const std::string& piece) {
    std::size_t count = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++count;
    return count;
}

// The 12-digit codes after `marker` at the start of a line, in order.
std::vector<std::string> codesAfter(const std::string& text, const std::string& marker) {
    std::vector<std::string> codes;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
        if (line.rfind(marker, 0) == 0 && line.size() >= marker.size() + 12) codes.push_back(line.substr(marker.size(), 12));
    return codes;
}

std::string nextDayOf(const std::string& day) {
    using namespace std::chrono;
    year_month_day date{year{std::stoi(day.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(day.substr(4, 2)))},
                        std::chrono::day{static_cast<unsigned>(std::stoi(day.substr(6, 2)))}};
    year_month_day next{sys_days{date} + days{1}};
    char text[16];
    std::snprintf(text, sizeof text, "%04d%02u%02u", static_cast<int>(next.year()), static_cast<unsigned>(next.month()),
                  static_cast<unsigned>(next.day()));
    return text;
}

struct Session {
    int startMinute;     // store minutes after 23:00
    int pauseMicros;     // between typed lines
    int sales;
};

// What a session left behind.
struct Outcome {
    int status = -1;
    std::string screen;
    std::vector<std::string> receipts;                 // codes of the receipt files
    std::map<std::string, std::vector<std::string>> dayLists;     // day -> sale codes of its sale-management file
    std::map<std::string, std::vector<std::string>> settlements;  // day opened -> sale codes settled
    std::string lastDay;                               // the store day at shutdown
    std::string inventory;
    int sold[PRODUCT_COUNT] = {};                      // units sold on the last day, by the receipts
};

Outcome runSession(const Session& session) {
    ScratchDir dir;
    std::filesystem::create_directory("timer");
    char clock[32];
    std::snprintf(clock, sizeof clock, "2026 12 31 23 %02d 00", session.startMinute);
    writeFile("timer/saveTime.txt", clock);
    MidnightClock wall(12, 25);
    ScopedWallClock usingWall(wall);
    std::string typed;
    for (int i = 0; i < session.sales; ++i) {
        const CatalogueEntry& product = CATALOGUE[static_cast<std::size_t>(i) % CATALOGUE.size()];
        typed += std::string("0\n") + product.code + "\nquit\ny\n" + std::to_string(product.price) + "\n";
    }
    typed += "3\n";
    TypedAhead input(typed, std::chrono::microseconds(session.pauseMicros));
    std::istream keyboard(&input);
    std::ostringstream screen;
    Outcome out;
    out.status = runTerminal(keyboard, screen);
    out.screen = screen.str();

    std::string saved = readFile("timer/saveTime.txt");
    out.lastDay = saved.substr(0, 4) + saved.substr(5, 2) + saved.substr(8, 2);
    out.inventory = readFile("timer/inventory.txt");
    for (const std::string& name : filesStartingWith(".", "sale_")) {
        if (!name.ends_with(".txt")) continue;
        std::string code = name.substr(5, 12);
        out.receipts.push_back(code);
        if (code.substr(0, 8) != out.lastDay) continue;
        std::string receipt = readFile(name);
        for (std::size_t i = 0; i < CATALOGUE.size(); ++i)
            if (receipt.find(std::string(" ") + CATALOGUE[i].name + "\t") != std::string::npos) ++out.sold[i];
    }
    for (const std::string& name : filesStartingWith(".", "20")) {
        if (!name.ends_with("_sale_management.txt")) continue;
        std::string list = readFile(name);
        out.dayLists[name.substr(0, 8)] = codesAfter(list.substr(0, list.find("[refund record]")), "  ");
    }
    for (const std::string& name : filesStartingWith(".", "settle_"))
        if (name.ends_with(".txt")) out.settlements[name.substr(7, 8)] = codesAfter(readFile(name), "s_code : ");
    return out;
}

// The sessions: midnight one to four ticks away, typing from brisk to slow.
std::vector<Session> sessions() {
    std::vector<Session> all;
    for (int minute : {36, 44, 52, 59})
        for (int pause : {40, 150, 400}) all.push_back({minute, pause, 40});
    return all;
}

// Every day change is settled once, while sales keep coming.
TEST(DayChangeRace, SalesTypedAheadAcrossMidnightAreAllPaidAndEachDayChangeSettledOnce) {
    for (const Session& session : sessions()) {
        SCOPED_TRACE("start 23:" + std::to_string(session.startMinute) + ", " + std::to_string(session.pauseMicros) +
                     " us between lines");
        Outcome out = runSession(session);
        EXPECT_EQ(out.status, 0);
        EXPECT_EQ(occurrences(out.screen, "change : 0"), 2u * static_cast<std::size_t>(session.sales));
        EXPECT_EQ(occurrences(out.screen, "[ERROR]"), 0u);
        std::set<std::string> opened;
        for (const auto& [day, codes] : out.settlements) opened.insert(day);
        std::set<std::string> changes;
        for (std::string day = nextDayOf("20261231"); day <= out.lastDay; day = nextDayOf(day)) changes.insert(day);
        EXPECT_EQ(opened, changes) << "one settlement per day change";
    }
}

// Each sale has its own receipt, is listed in its own day's file and settled
// exactly once: by the settlement that closes its day, never by the one that
// opens it; the restock leaves out what the new day sold.
TEST(DayChangeRace, SalesTypedAheadAcrossMidnightAreFiledInTheirDayAndSettledOnce) {
    for (const Session& session : sessions()) {
        SCOPED_TRACE("start 23:" + std::to_string(session.startMinute) + ", " + std::to_string(session.pauseMicros) +
                     " us between lines");
        Outcome out = runSession(session);
        ASSERT_EQ(out.status, 0);
        EXPECT_EQ(out.receipts.size(), static_cast<std::size_t>(session.sales)) << "one receipt file per sale";
        std::map<std::string, int> listed, settled;
        for (const auto& [day, codes] : out.dayLists)
            for (const std::string& code : codes) {
                ++listed[code];
                EXPECT_EQ(code.substr(0, 8), day) << code << " in the file of another day";
            }
        std::string closedFrom;
        for (const auto& [day, codes] : out.settlements) {
            for (const std::string& code : codes) {
                ++settled[code];
                EXPECT_TRUE(code.substr(0, 8) < day && code.substr(0, 8) >= closedFrom)
                    << code << " settled by the settlement of " << day;
            }
            closedFrom = day;
        }
        for (const std::string& code : out.receipts) {
            EXPECT_EQ(listed[code], 1) << code << " in the days' files";
            EXPECT_EQ(settled[code], code.substr(0, 8) < closedFrom ? 1 : 0) << code << " in the settlements";
        }
        std::string stock;
        for (int sold : out.sold) stock += std::to_string(FULL_STOCK - sold) + "\t";
        EXPECT_EQ(out.inventory, stock) << "100 less what the last day sold";
    }
}

}  // namespace
