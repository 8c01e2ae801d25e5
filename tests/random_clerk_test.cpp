// A clerk who plays the real terminal at random in a pseudo-terminal, from a
// seed: sales with good and bad edits, declines, short money, refunds of
// real, refunded and made-up codes, stock reports, menu garbage, overlong
// words, odd answers to the yes/no question and the day changing under it.
// The clerk keeps a model of the shop (clerk_model.h), checks every screen
// it waits for and, once the terminal has ended, every file it left. Its
// model of the screens: a field blank through column 65 at every prompt, a
// new cart drawn empty, a refund's receipt on both screens at its question
// and cleared from them when declined, and the last receipt code on row 21
// from its payment until the next sale.
//
// A seed's habits say what else the clerk may do: restart the terminal,
// kill it, work on through midnight, pay twice within one tick of the clock.
//
// Replay one seed, or a long run of seeds, by hand:
//   POS_CLERK_SEED=17 [POS_CLERK_RUNS=50] [POS_CLERK_HABITS=restarts,kills,midnight,rushed]
//   [POS_CLERK_ACTIONS=200] build/pos_tests --gtest_filter='RandomClerkByHand.*'
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <functional>
#include <filesystem>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "clerk_model.h"
#include "support.h"

namespace {

using namespace clerk;

const std::string& MENU_KEYS = MENU_ENTRIES;
const std::string SALE_KEYS = "ADD[+]              MINUS[-]              BARCODE[code]";
const std::string INVALID = "[ERROR] Invalid value";
const std::string SHORT_MONEY = "[ERROR] : Insufficient amount";
const std::string VOLUME_HEADING = "product name     │        price        │      volume";
const std::string LONG_WORD(70, 'W');  // longer than any prompt's field

// What a seed lets the clerk do beyond a plain day's work.
struct Habits {
    bool restarts = false;        // end the terminal now and then and start it again
    bool kills = false;           // kill -9 it now and then, also with a cart open
    bool acrossMidnight = false;  // work on through midnight: carts open across it, payments in its last ticks
    bool rushed = false;          // pay or refund again within one tick of the clock
};

struct Plan {
    unsigned seed;
    Habits habits;
    int actions = 36;
};

std::string describe(const Habits& h) {
    std::string text;
    if (h.restarts) text += "restarts,";
    if (h.kills) text += "kills,";
    if (h.acrossMidnight) text += "midnight,";
    if (h.rushed) text += "rushed,";
    if (!text.empty()) text.pop_back();
    return text;
}

// How CTest and GoogleTest name a plan.
void PrintTo(const Plan& plan, std::ostream* out) {
    *out << "seed " << plan.seed << " (" << (describe(plan.habits).empty() ? "a plain day" : describe(plan.habits)) << ")";
}

struct ClerkFault : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// "YYYYMMDDhhmm" moved on by `minutes`.
std::string addMinutes(const std::string& code, long minutes) {
    using namespace std::chrono;
    year_month_day date{year{std::stoi(code.substr(0, 4))}, month{static_cast<unsigned>(std::stoi(code.substr(4, 2)))},
                        day{static_cast<unsigned>(std::stoi(code.substr(6, 2)))}};
    auto at = sys_days{date} + hours{std::stoi(code.substr(8, 2))} + std::chrono::minutes{std::stoi(code.substr(10, 2)) + minutes};
    year_month_day then{floor<days>(at)};
    auto time = hh_mm_ss{at - floor<days>(at)};
    char text[32];
    std::snprintf(text, sizeof text, "%04d%02u%02u%02d%02d", static_cast<int>(then.year()),
                  static_cast<unsigned>(then.month()), static_cast<unsigned>(then.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()));
    return text;
}

class Clerk {
public:
    Clerk(std::string dir, const Plan& plan) : dir_(std::move(dir)), plan_(plan), rng_(plan.seed) {}

    // Plays the seed to its end; throws ClerkFault at the first thing the
    // terminal did wrong. Afterwards model() and lastDay() describe the shop.
    void play() {
        setUpShop();
        start();
        for (int action = 0; action < plan_.actions; ++action) {
            beforeAction();
            int roll = pick(100);
            if (roll < 42) sale();
            else if (roll < 62) refund();
            else if (roll < 72) stockReport();
            else if (roll < 82) menuGarbage();
            else if (roll < 90) pause();
            else if (roll < 95 && plan_.habits.restarts) restart();
            else if (roll >= 95 && plan_.habits.kills) killAndRestart();
            else sale();
        }
        waitOutMidnight();
        end();
    }

    const ShopModel& model() const { return *model_; }
    std::string lastDay() const {
        std::string saved = readFile(dir_ + "/timer/saveTime.txt");
        return saved.size() >= 10 ? saved.substr(0, 4) + saved.substr(5, 2) + saved.substr(8, 2) : "";
    }
    bool stockSaved() const { return stockSaved_; }
    // The last lines typed and what became of them.
    std::string history() const {
        std::string text;
        for (const std::string& line : log_) text += "  " + line + "\n";
        return text;
    }

private:
    // ---- choices ------------------------------------------------------------------
    int pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }
    bool chance(int inN) { return pick(inN) == 0; }

    void note(const std::string& line) {
        log_.push_back(line);
        if (log_.size() > 60) log_.pop_front();
    }
    [[noreturn]] void fail(const std::string& what) {
        std::string text = what + "\nthe screen:\n";
        if (pos_)
            for (int row = 1; row <= 24; ++row) text += "  |" + pos_->screen().row(row) + "|\n";
        throw ClerkFault(text + "the last steps:\n" + history());
    }

    // ---- the shop and the terminal -------------------------------------------------
    void setUpShop() {
        static const char* const DAYS[] = {"20261231", "20280228", "20270228", "20260430", "20261221", "20240229",
                                           "20261130"};
        std::string day = DAYS[pick(7)];
        int minute = 22 * 60 + 40 + pick(18);  // midnight some 8 to 10 seconds away
        char clock[32];
        std::snprintf(clock, sizeof clock, "%s %s %s %02d %02d %02d", day.substr(0, 4).c_str(), day.substr(4, 2).c_str(),
                      day.substr(6, 2).c_str(), minute / 60, minute % 60, pick(60));
        std::filesystem::create_directory(dir_ + "/timer");
        writeFile(dir_ + "/timer/saveTime.txt", clock);
        Counts stock;
        stock.fill(FULL_STOCK);
        if (chance(2)) {
            for (int& volume : stock) volume = pick(9);
            writeFile(dir_ + "/timer/inventory.txt", inventoryFile(stock));
        }
        model_ = std::make_unique<ShopModel>(day, stock);
        note("shop opens on " + std::string(clock) + " with " + inventoryFile(stock));
    }

    void start() {
        std::string saved = readFile(dir_ + "/timer/saveTime.txt");
        std::string clock = saved.substr(0, 4) + saved.substr(5, 2) + saved.substr(8, 2) + saved.substr(11, 2) +
                            saved.substr(14, 2);
        startClock_ = std::max(clock, model_->newestCode());
        pos_ = std::make_unique<TerminalSession>(dir_);
        codeLine_.clear();
        note("start at about " + startClock_);
        if (!pos_->waitFor([&](const ScreenModel& s) { return atMenu(s); }, 20)) fail("the terminal never showed its menu");
        stockSaved_ = false;
    }

    // The store clock as the terminal saved it at its last tick (it may be
    // on the next one already), never behind where this run started: the
    // clock resumes at the newest record, and saves only at its first tick.
    // Read, not reckoned from the wall clock, which a busy machine's clock
    // thread may lag behind.
    std::string storeNow() const {
        std::string saved = readFile(dir_ + "/timer/saveTime.txt");
        if (saved.size() != 19) return startClock_;
        std::string clock = saved.substr(0, 4) + saved.substr(5, 2) + saved.substr(8, 2) + saved.substr(11, 2) +
                            saved.substr(14, 2);
        return std::max(clock, startClock_);
    }
    int ticksToMidnight() const {
        std::string now = storeNow();
        int minute = std::stoi(now.substr(8, 2)) * 60 + std::stoi(now.substr(10, 2));
        return (24 * 60 - minute + 7) / 8;
    }
    // Near midnight, or past it with the settlement not yet seen: the stock
    // may be restocked at any moment, and a payment could land on either day.
    bool aroundMidnight() const {
        return ticksToMidnight() <= 5 || dayOf(storeNow()) > model_->openDay();
    }
    void observeSettlements() {
        for (const std::string& name : filesStartingWith(dir_, "settle_"))
            if (name.ends_with(".txt")) model_->settled(name.substr(7, 8));
    }
    void waitOutMidnight() {
        observeSettlements();
        if (!aroundMidnight()) return;
        note("waits for midnight's settlement");
        // The stock file is written after the settlement's report, so the
        // settlement is done once both are on disk.
        bool settled = pos_->waitFor(
            [&](const ScreenModel&) {
                observeSettlements();
                return !aroundMidnight() &&
                       readFile(dir_ + "/timer/inventory.txt") == inventoryFile(model_->stock());
            },
            30);
        if (!settled) fail("no settlement came after midnight");
    }
    void beforeAction() {
        if (plan_.habits.acrossMidnight) observeSettlements();
        else waitOutMidnight();
    }

    // ---- the screen -------------------------------------------------------------------
    // The prompt on a field blank through column 65, the last inner column.
    static bool freshPrompt(const ScreenModel& s, const std::string& prompt) { return promptShown(s, prompt); }
    static bool atMenu(const ScreenModel& s) { return s.text(17, 4, static_cast<int>(MENU_KEYS.size())) == MENU_KEYS && freshPrompt(s, "command: "); }
    static bool inCart(const ScreenModel& s) { return s.text(17, 2, static_cast<int>(SALE_KEYS.size())) == SALE_KEYS && freshPrompt(s, "command: "); }
    // A sale just opened: its cart drawn empty on both screens, no message.
    static bool emptyCart(const ScreenModel& s) {
        return inCart(s) && cartShown(s, Counts{}, 0) && s.text(20, 2, 63) == std::string(63, ' ');
    }
    // `text` at (row, column), followed by a blank so "500" is not "5000".
    static bool shows(const ScreenModel& s, int row, int column, const std::string& text) {
        int cells = 0;
        for (char c : text) cells += (c & 0xC0) != 0x80;
        return s.text(row, column, cells + 1) == text + " ";
    }
    static bool message(const ScreenModel& s, const std::string& text) { return shows(s, 20, 2, text); }

    // Types `line` and waits until the terminal has answered it: some output
    // after the typing, then `prompt` freshly drawn and `ready` on the screen.
    void answer(const std::string& line, const std::string& prompt,
                const std::function<bool(const ScreenModel&)>& ready, const std::string& what) {
        note("types '" + line + "', expects " + what);
        std::size_t before = pos_->transcript().size();
        pos_->type(line);
        bool done = pos_->waitFor(
            [&](const ScreenModel& s) { return pos_->transcript().size() > before && freshPrompt(s, prompt) && ready(s); },
            20);
        if (!done) fail("after '" + line + "' the terminal never showed " + what);
    }
    void toMenu(const std::string& line, const std::function<bool(const ScreenModel&)>& ready, const std::string& what) {
        answer(line, "command: ", [&](const ScreenModel& s) { return atMenu(s) && ready(s); }, what + " and the menu");
    }

    // Lines of `counts` packed from row 9 on the screen `shift` columns
    // right of the touch screen, the rows below them blank.
    static bool linesShown(const ScreenModel& s, const Counts& counts, int shift) {
        int row = 9;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            if (counts[i] == 0) continue;
            if (!shows(s, row, 8 + shift, CATALOGUE[i].name) || !shows(s, row, 55 + shift, std::to_string(counts[i])))
                return false;
            ++row;
        }
        for (; row <= 15; ++row)
            if (s.text(row, 2 + shift, 63) != std::string(63, ' ')) return false;
        return true;
    }
    // The cart on both screens: the amount and its lines packed from row 9.
    static bool cartShown(const ScreenModel& s, const Counts& cart, int amount) {
        for (int shift : {0, 79})
            if (!shows(s, 4, 2 + shift, "amount : " + std::to_string(amount)) || !linesShown(s, cart, shift))
                return false;
        return true;
    }
    // The refund panel of `sale` on both screens, dated a day the store
    // clock can stand on now.
    bool refundShown(const ScreenModel& s, const Sale& sale) const {
        for (int shift : {0, 79}) {
            std::string date = s.text(5, 2 + shift, 18);
            if (!shows(s, 4, 2 + shift, "receipt code : " + sale.code) || date.substr(0, 7) != "date : " ||
                date.back() != ' ' || !plausibleToday(date.substr(7, 10)) ||
                !shows(s, 6, 2 + shift, "product list - refund") ||
                !shows(s, 7, 2 + shift, "refund : " + std::to_string(sale.amount)) || !linesShown(s, sale.count, shift))
                return false;
        }
        return true;
    }
    // Rows 4 to 15 of both screens blank inside their frames.
    static bool panelsBlank(const ScreenModel& s) {
        for (int row = 4; row <= 15; ++row)
            for (int shift : {0, 79})
                if (s.text(row, 1 + shift, 66) != "│" + std::string(64, ' ') + "│") return false;
        return true;
    }
    // "YYYY.MM.DD" is the store clock's day now, give or take three ticks.
    bool plausibleToday(const std::string& dotted) const {
        for (long minutes : {-24L, 0L, 24L})
            if (dottedDay(addMinutes(storeNow(), minutes)) == dotted) return true;
        return false;
    }

    // ---- the records the terminal files ---------------------------------------------
    std::set<std::string> recordFiles(const std::string& prefix) const {
        std::set<std::string> names;
        for (const std::string& name : filesStartingWith(dir_, prefix))
            if (name.ends_with(".txt")) names.insert(name);
        return names;
    }
    // The one file that appeared since `before`, as its 12-digit code.
    std::string newCode(const std::string& prefix, const std::set<std::string>& before) {
        std::set<std::string> now = recordFiles(prefix);
        std::vector<std::string> added;
        for (const std::string& name : now)
            if (!before.count(name)) added.push_back(name);
        if (added.size() != 1) {
            std::string all;
            for (const std::string& name : now) all += " " + name;
            fail(std::to_string(added.size()) + " new " + prefix + " files after one record (a code used twice?):" + all);
        }
        return added[0].substr(prefix.size(), 12);
    }
    // Without the rushed habit, a record is filed only once the clock has
    // ticked past the minute of the last one, so no two share a tick.
    void waitForTheNextTick() {
        if (plan_.habits.rushed) return;
        std::string last = model_->newestCode();
        if (!pos_->waitFor([&](const ScreenModel&) { return storeNow() > last; }, 20))
            fail("the store clock never ticked past " + last);
    }
    // Whether a record may be filed now without landing in midnight's ticks.
    bool timeToFile() const { return plan_.habits.acrossMidnight || ticksToMidnight() > 4; }

    // An answer to the yes/no question that is neither: asked again.
    void oddAnswer() {
        static const char* const ODD[] = {"x", "0", "q", "?", "sorry", "maybe", LONG_WORD.c_str(), "nope", "yess"};
        std::string line = ODD[pick(9)];
        note("types '" + line + "' at the question");
        pos_->type(line);
        pos_->settle(150);
    }

    // A confirming answer, as different clerks type it.
    std::string yes() {
        static const char* const YES[] = {"y", "y", "Y", "yes", "YES"};
        return YES[pick(5)];
    }

    // ---- the clerk's actions ----------------------------------------------------------
    void sale() {
        toMenuOrFail();
        answer("0", "command: ", emptyCart, "an empty cart");
        codeLine_.clear();  // the sale's help line took row 21; its question clears it
        Counts before = model_->stock(), restocked = model_->stockAfterSettling(nextDay(model_->openDay()));
        Counts low = before, high = before;
        if (aroundMidnight())
            for (std::size_t i = 0; i < low.size(); ++i) {
                low[i] = std::min(before[i], restocked[i]);
                high[i] = std::max(before[i], restocked[i]);
            }
        Counts cart{};
        int amount = 0;
        for (int edits = pick(7); edits > 0; --edits) {
            if (plan_.habits.kills && chance(15)) {
                killAndRestart();
                return;
            }
            if (plan_.habits.restarts && chance(25)) {
                endWithCartOpen();
                start();
                return;
            }
            editCart(cart, amount, low, high);
        }
        answer("quit", CONFIRM_QUESTION, [=](const ScreenModel& s) { return cartShown(s, cart, amount); },
               "the question under the cart");
        if (chance(5)) oddAnswer();
        waitForTheNextTick();
        if (chance(5) || !timeToFile()) {
            toMenu("n", [](const ScreenModel& s) { return message(s, "[POS] cancel success!"); }, "the sale cancelled");
            return;
        }
        answer(yes(), "money : ", [](const ScreenModel&) { return true; }, "the money prompt");
        pay(cart, amount);
    }

    // One edit of the cart, valid or not, and its outcome on the screen.
    void editCart(Counts& cart, int& amount, const Counts& low, const Counts& high) {
        static const char* const UNKNOWN[] = {"999", "000", "12", "abc", "0010", "QUIT"};
        static const char* const BAD_VOLUME[] = {"x", "-1", "1.5", "2a", "99999999999"};
        std::size_t p = static_cast<std::size_t>(pick(PRODUCT_COUNT));
        std::string code = CATALOGUE[p].code;
        int kind = pick(10);
        std::vector<std::string> lines;
        int change = 0;       // units into the cart when accepted
        bool valid = true;    // a well-formed edit of a known product
        if (kind < 3) {
            lines = {code};
            change = 1;
        } else if (kind < 6) {
            int room = high[p] - cart[p];
            int q = chance(4) ? room + 1 + pick(3) : pick(4);
            lines = chance(2) ? std::vector<std::string>{"+ " + code + " " + std::to_string(q)}
                              : std::vector<std::string>{"+", code, std::to_string(q)};
            change = q;
        } else if (kind < 8) {
            int q = chance(4) ? cart[p] + 1 : pick(cart[p] + 1);
            lines = {"- " + code + " " + std::to_string(q)};
            change = -q;
        } else if (kind == 8) {
            lines = {chance(2) ? UNKNOWN[pick(6)] : "1234567890123"};
            valid = false;
        } else {
            lines = {std::string(chance(2) ? "+ " : "- ") + code + " " + BAD_VOLUME[pick(5)]};
            valid = false;
        }
        if (valid && change > 0 && cart[p] + change > low[p] && cart[p] + change <= high[p]) return;  // either could be right
        bool accepted = valid && (change > 0 ? cart[p] + change <= low[p] : -change <= cart[p]);
        if (accepted) {
            cart[p] += change;
            amount += change * CATALOGUE[p].price;
        }
        Counts shown = cart;
        int shownAmount = amount;
        auto outcome = [=](const ScreenModel& s) {
            if (accepted) return inCart(s) && s.text(20, 2, 63) == std::string(63, ' ') && cartShown(s, shown, shownAmount);
            return inCart(s) && message(s, INVALID) && cartShown(s, shown, shownAmount);
        };
        std::string what = accepted ? "the cart at " + std::to_string(amount) : "the edit refused";
        for (std::size_t i = 0; i + 1 < lines.size(); ++i)
            answer(lines[i], i == 0 ? "barcode : " : "volume : ", [](const ScreenModel&) { return true; },
                   i == 0 ? "the barcode prompt" : "the volume prompt");
        answer(lines.back(), "command: ", outcome, what);
    }

    void pay(const Counts& cart, int amount) {
        for (int tries = pick(3); tries > 0; --tries) {
            int kind = pick(3);
            if (kind == 0 && amount > 0) {
                std::string money = std::to_string(pick(amount));
                answer(money, "money : ", [](const ScreenModel& s) { return message(s, SHORT_MONEY); }, "too little money");
            } else if (kind == 1) {
                answer("12345678901234", "money : ", [](const ScreenModel& s) { return message(s, INVALID); },
                       "an overlong amount refused");
            } else {
                std::string word = chance(2) ? "abc" : std::to_string(amount) + "abc";
                answer(word, "money : ", [](const ScreenModel& s) { return message(s, INVALID); },
                       "an amount that is not a number refused");
            }
        }
        static const int EXTRA[] = {0, 0, 500, 1000, 10000, 123};
        int money = amount + EXTRA[pick(6)];
        auto receipts = recordFiles("sale_");
        int change = money - amount;
        toMenu(
            std::to_string(money),
            [=](const ScreenModel& s) {
                for (int shift : {0, 79})
                    if (!shows(s, 4, 2 + shift, "amount : " + std::to_string(amount)) ||
                        !shows(s, 5, 2 + shift, "money : " + std::to_string(money)) ||
                        !shows(s, 6, 2 + shift, "change : " + std::to_string(change)))
                        return false;
                return true;
            },
            "the payment");
        Sale sale;
        sale.code = newCode("sale_", receipts);
        sale.count = cart;
        sale.amount = amount;
        sale.money = money;
        sale.change = change;
        model_->paid(sale);
        note("paid " + sale.code);
        codeLine_ = "receipt code : " + dottedDay(sale.code) + "." + sale.code.substr(8, 2) + "." + sale.code.substr(10, 2);
        if (pos_->screen().text(21, 2, 64) != codeLine_ + std::string(64 - codeLine_.size(), ' '))
            fail("after the payment of " + sale.code + " row 21 does not show '" + codeLine_ + "'");
    }

    void refund() {
        toMenuOrFail();
        answer("1", "receipt code :", [](const ScreenModel&) { return true; }, "the receipt code prompt");
        const std::vector<Sale>& sales = model_->sales();
        std::vector<std::size_t> open, refunded;
        for (std::size_t i = 0; i < sales.size(); ++i) (sales[i].refunded ? refunded : open).push_back(i);
        int kind = pick(10);
        std::string code;
        std::size_t which = 0;
        bool valid = false;
        if (kind < 5 && !open.empty()) {
            which = open[static_cast<std::size_t>(pick(static_cast<int>(open.size())))];
            code = sales[which].code;
            valid = true;
        } else if (kind < 7 && !refunded.empty()) {
            code = sales[refunded[static_cast<std::size_t>(pick(static_cast<int>(refunded.size())))]].code;
        } else if (kind < 9) {
            code = "1" + std::to_string(10000000000LL + pick(1000000000));
        } else {
            code = "20261231235900";
        }
        if (!valid) {
            toMenu(code, [](const ScreenModel& s) { return message(s, INVALID); }, "the code refused");
            return;
        }
        const Sale receipt = sales[which];
        answer(code, CONFIRM_QUESTION, [&](const ScreenModel& s) { return refundShown(s, receipt); },
               "the receipt's refund panel under the question");
        if (chance(5)) oddAnswer();
        waitForTheNextTick();
        if (chance(5) || !timeToFile()) {
            toMenu("n", [](const ScreenModel& s) { return message(s, "[POS] cancel success!") && panelsBlank(s); },
                   "the refund cancelled and its panel cleared");
            return;
        }
        auto before = recordFiles("refund_");
        int amount = sales[which].amount;
        toMenu(
            yes(),
            [=](const ScreenModel& s) {
                for (int shift : {0, 79})
                    if (!shows(s, 4, 2 + shift, "receipt code : " + code) ||
                        !shows(s, 7, 2 + shift, "refund : " + std::to_string(amount)))
                        return false;
                return true;
            },
            "the refund of " + code);
        std::string refundCode = newCode("refund_", before);
        model_->refunded(which, refundCode);
        note("refunded " + code + " as " + refundCode);
    }

    void stockReport() {
        toMenuOrFail();
        bool certain = !aroundMidnight();
        Counts expected = model_->stock();
        toMenu("2", [](const ScreenModel& s) { return shows(s, 8, 8, VOLUME_HEADING); }, "the stock report");
        std::string dateLine = pos_->screen().text(4, 2, 23);
        if (!certain) return;  // restocked or not, both are right
        for (std::size_t i = 0; i < expected.size(); ++i)
            if (!shows(pos_->screen(), 9 + static_cast<int>(i), 54, std::to_string(expected[i])))
                fail("the stock report shows the wrong volume for " + std::string(CATALOGUE[i].name));
        std::string day = dateLine.substr(7, 4) + dateLine.substr(12, 2) + dateLine.substr(15, 2);
        std::string report = readFile(dir_ + "/stock_" + day + ".txt");
        std::string body = report.substr(std::min(report.size(), report.find('\n')));
        std::string wanted = stockReportFile(dateLine, expected);
        if (report.rfind("date : " + dottedDay(day) + ".", 0) != 0 || body != wanted.substr(wanted.find('\n')))
            fail("stock_" + day + ".txt holds\n" + report + "\ninstead of\n" + wanted);
    }

    void menuGarbage() {
        static const char* const GARBAGE[] = {"5", "9", "-1", "abc", "x", LONG_WORD.c_str(), "4", "quit",
                                              "abcdefghijklmnopq", "+"};
        toMenuOrFail();
        toMenu(GARBAGE[pick(10)], [](const ScreenModel& s) { return message(s, INVALID); }, "the choice refused");
    }

    void pause() {
        int ms = 200 + pick(1300);
        note("waits " + std::to_string(ms) + " ms");
        pos_->waitFor([](const ScreenModel&) { return false; }, ms / 1000.0);
    }

    void toMenuOrFail() {
        if (!atMenu(pos_->screen())) fail("not at the menu before the next action");
        if (pos_->screen().text(21, 2, 64) != codeLine_ + std::string(64 - codeLine_.size(), ' '))
            fail("row 21 does not hold '" + codeLine_ + "' (the last receipt code, or nothing)");
    }

    // ---- ends and starts ------------------------------------------------------------
    // Ends the terminal one of the ways a shop does: at the menu, or with a
    // cart open, which the terminal cancels first.
    void end() {
        toMenuOrFail();
        int how = pick(5);
        if (how >= 3) {
            answer("0", "command: ", emptyCart, "an empty cart");
            Counts stock = model_->stock();
            for (std::size_t i = 0; i < stock.size(); ++i)
                if (stock[i] > 0) {
                    Counts cart{};
                    cart[i] = 1;
                    answer(CATALOGUE[i].code, "command: ",
                           [=](const ScreenModel& s) { return inCart(s) && cartShown(s, cart, CATALOGUE[i].price); },
                           "one " + std::string(CATALOGUE[i].name) + " in the cart");
                    break;
                }
            endWithCartOpen();
            return;
        }
        if (how == 0) {
            note("types '3'");
            pos_->type("3");
            if (!pos_->waitForText(21, 2, "[POS] terminate...", 20)) fail("TERMINATE never said farewell");
        } else if (how == 1) {
            note("ends the input");
            pos_->settle(50);
            pos_->closeInput();
        } else {
            note("sends SIGTERM");
            pos_->signal(SIGTERM);
        }
        finishCleanly();
    }
    void finishCleanly() {
        int status = pos_->finish(20);
        if (status != 0) fail("the terminal ended with status " + std::to_string(status) + " (-1: hung or crashed)");
        stockSaved_ = true;
        if (!aroundMidnight() && readFile(dir_ + "/timer/inventory.txt") != inventoryFile(model_->stock()))
            fail("inventory.txt holds " + readFile(dir_ + "/timer/inventory.txt") + " instead of " +
                 inventoryFile(model_->stock()));
    }
    void endWithCartOpen() {
        if (chance(2)) {
            note("ends the input with a cart open");
            pos_->settle(50);
            pos_->closeInput();
        } else {
            note("sends SIGTERM with a cart open");
            pos_->signal(SIGTERM);
        }
        finishCleanly();
    }
    void restart() {
        end();
        start();
    }
    // A killed terminal has lost only its open cart: the stock of the last
    // return to the menu is on disk.
    void killAndRestart() {
        note("kill -9");
        pos_->signal(SIGKILL);
        pos_->finish(20);
        if (!aroundMidnight() && readFile(dir_ + "/timer/inventory.txt") != inventoryFile(model_->stock()))
            fail("after kill -9 inventory.txt holds " + readFile(dir_ + "/timer/inventory.txt") + " instead of " +
                 inventoryFile(model_->stock()));
        start();
    }

    std::string dir_;
    Plan plan_;
    std::mt19937 rng_;
    std::unique_ptr<ShopModel> model_;
    std::unique_ptr<TerminalSession> pos_;
    std::string startClock_;  // the store clock this run started from, "YYYYMMDDhhmm"
    bool stockSaved_ = false;
    std::string codeLine_;  // what row 21 holds at the menu: the last receipt's code line, or nothing
    std::deque<std::string> log_;
};

std::string replayLine(const Plan& plan) {
    std::string habits = describe(plan.habits);
    return "replay: POS_CLERK_SEED=" + std::to_string(plan.seed) + (habits.empty() ? "" : " POS_CLERK_HABITS=" + habits) +
           " POS_CLERK_ACTIONS=" + std::to_string(plan.actions) + " build/pos_tests --gtest_filter='RandomClerkByHand.*'";
}

void playSeed(const Plan& plan) {
    ScratchDir dir;
    Clerk clerk(dir.path(), plan);
    try {
        clerk.play();
    } catch (const ClerkFault& fault) {
        ADD_FAILURE() << "seed " << plan.seed << ": " << fault.what() << replayLine(plan);
        return;
    } catch (const std::exception& fault) {  // a file the clerk reads was not as the terminal writes it
        ADD_FAILURE() << "seed " << plan.seed << ": " << fault.what() << "\nthe last steps:\n"
                      << clerk.history() << replayLine(plan);
        return;
    }
    for (const std::string& fault : clerk.model().check(dir.path(), clerk.stockSaved(), clerk.lastDay()))
        ADD_FAILURE() << "seed " << plan.seed << ": " << fault << "\nthe last steps:\n"
                      << clerk.history() << replayLine(plan);
}

// Seeds for a plain day: no restarts, no kills, no cart open across
// midnight, one record per tick.
const Plan DAY_SEEDS[] = {{1, {}}, {2, {}}, {3, {}}, {4, {}}, {5, {}}, {6, {}}};

// Seeds that also restart and kill the terminal, work through midnight and
// rush payments: restarts resume the day from the store, every record is
// settled exactly once and codes stay unique within a tick.
const Plan STORE_SEEDS[] = {
    {11, {.restarts = true}},
    {12, {.restarts = true}},
    {13, {.kills = true}},
    {14, {.kills = true}},
    {15, {.acrossMidnight = true}},
    {16, {.acrossMidnight = true}},
    {17, {.rushed = true}},
    {18, {.restarts = true, .kills = true, .acrossMidnight = true, .rushed = true}},
    {19, {.restarts = true, .kills = true, .acrossMidnight = true, .rushed = true}},
};

class RandomClerk : public ::testing::TestWithParam<Plan> {};

TEST_P(RandomClerk, KeepsTheBooksOfADay) { playSeed(GetParam()); }

std::string seedName(const ::testing::TestParamInfo<Plan>& info) { return "seed_" + std::to_string(info.param.seed); }

INSTANTIATE_TEST_SUITE_P(PlainDay, RandomClerk, ::testing::ValuesIn(DAY_SEEDS), seedName);
INSTANTIATE_TEST_SUITE_P(WithRestartsKillsAndMidnight, RandomClerk, ::testing::ValuesIn(STORE_SEEDS), seedName);

// By hand: POS_CLERK_SEED (and POS_CLERK_RUNS, POS_CLERK_HABITS, POS_CLERK_ACTIONS).
TEST(RandomClerkByHand, SeedsFromTheEnvironment) {
    const char* seed = std::getenv("POS_CLERK_SEED");
    if (!seed) GTEST_SKIP() << "set POS_CLERK_SEED to replay a seed";
    const char* runs = std::getenv("POS_CLERK_RUNS");
    const char* habits = std::getenv("POS_CLERK_HABITS");
    const char* actions = std::getenv("POS_CLERK_ACTIONS");
    std::string wanted = habits ? habits : "";
    Plan plan{static_cast<unsigned>(std::stoul(seed)), {}};
    plan.habits.restarts = wanted.find("restarts") != std::string::npos;
    plan.habits.kills = wanted.find("kills") != std::string::npos;
    plan.habits.acrossMidnight = wanted.find("midnight") != std::string::npos;
    plan.habits.rushed = wanted.find("rushed") != std::string::npos;
    if (actions) plan.actions = std::stoi(actions);
    int count = runs ? std::stoi(runs) : 1;
    for (int run = 0; run < count && !HasFailure(); ++run, ++plan.seed) playSeed(plan);
}

}  // namespace
