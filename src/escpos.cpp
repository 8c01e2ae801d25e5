// The receipt printer's jobs. See escpos.h.
#include "escpos.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>

#include "utf8.h"

namespace {

// ---- the commands -------------------------------------------------------------------

constexpr char ESC = '\x1b';
constexpr char GS = '\x1d';

std::string command(std::initializer_list<int> bytes) {
    std::string out;
    for (int byte : bytes) out += static_cast<char>(byte);
    return out;
}

const std::string INITIALIZE = command({ESC, '@'});
// ESC p 0 t1 t2: a pulse on pin 2, 25 x 2 ms on, 250 x 2 ms off.
const std::string KICK_DRAWER = command({ESC, 'p', 0, 25, 250});
const std::string CENTRE = command({ESC, 'a', 1});
const std::string LEFT = command({ESC, 'a', 0});
const std::string BOLD = command({ESC, 'E', 1});
const std::string NOT_BOLD = command({ESC, 'E', 0});
// GS H 2: the barcode's characters below it; GS h: its height in dots;
// GS w: the width of its narrowest bar in dots.
const std::string BARCODE_STYLE = command({GS, 'H', 2, GS, 'h', 80, GS, 'w', 2});
// ESC d 3: print and feed three lines, so the last line clears the tear;
// GS V 66 0: feed to the cutter and cut, leaving a hinge (a partial cut).
const std::string FEED_AND_CUT = command({ESC, 'd', 3, GS, 'V', 66, 0});

constexpr int TAB_STOP = 8;

// ---- the layout -------------------------------------------------------------------

// One line of the text as the characters it prints, one column each.
std::vector<std::string_view> cellsOf(std::string_view line) {
    std::vector<std::string_view> cells;
    for (std::size_t at = 0; at < line.size();) {
        unsigned char byte = static_cast<unsigned char>(line[at]);
        if (byte == '\t') {
            for (std::size_t n = TAB_STOP - cells.size() % TAB_STOP; n > 0; --n) cells.push_back(" ");
            ++at;
        } else if (byte < 0x20 || byte == 0x7F) {
            cells.push_back("?");
            ++at;
        } else if (std::size_t length = validSequenceAt(line.substr(at)); length == 0) {
            cells.push_back("?");
            ++at;
        } else {
            cells.push_back(line.substr(at, length));
            at += length;
        }
    }
    return cells;
}

bool isSpace(std::string_view cell) { return cell == " "; }

std::string joined(const std::vector<std::string_view>& cells, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i < to; ++i) out += cells[i];
    return out;
}

// Appends the printed lines of one line of the text to `out`.
void wrap(std::string_view line, std::size_t columns, std::vector<std::string>& out) {
    std::vector<std::string_view> cells = cellsOf(line);
    if (cells.empty()) {
        out.emplace_back();
        return;
    }
    std::size_t at = 0;
    while (cells.size() - at > columns) {
        // The last space that lets a word end within the line.
        std::size_t end = at;
        for (std::size_t space = at + columns; space > at; --space) {
            if (!isSpace(cells[space])) continue;
            end = space;
            while (end > at && isSpace(cells[end - 1])) --end;
            if (end > at) break;
        }
        std::size_t next;
        if (end > at) {
            next = end;
        } else {  // a word longer than the line: cut
            end = at + columns;
            next = end;
        }
        out.push_back(joined(cells, at, end));
        at = next;
        while (at < cells.size() && isSpace(cells[at])) ++at;
    }
    if (at < cells.size()) out.push_back(joined(cells, at, cells.size()));
}

// ---- CODE128 ----------------------------------------------------------------------

enum CodeSet { SET_B, SET_C, SET_COUNT };

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::vector<std::string> layoutLines(std::string_view text, int columns) {
    std::size_t width = static_cast<std::size_t>(std::max(columns, 1));
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = std::min(text.find('\n', at), text.size());
        wrap(text.substr(at, end - at), width, lines);
        at = end + 1;
    }
    return lines;
}

std::optional<std::string> code128Data(std::string_view data) {
    if (data.empty()) return std::nullopt;
    for (char c : data)
        if (c < 0x20 || c > 0x7E) return std::nullopt;

    // cost[i][set]: the symbols (then the bytes, to break ties) that encode
    // data[i..] when code set `set` is in force at i. A switch is one symbol
    // ("{B" or "{C": two bytes); a character in B one ('{' two bytes), a
    // pair of digits in C one (one byte).
    constexpr long NONE = std::numeric_limits<long>::max() / 4;
    constexpr long SYMBOL = 1000;
    std::size_t n = data.size();
    std::vector<std::array<long, SET_COUNT>> cost(n + 1, {NONE, NONE});
    cost[n] = {0, 0};
    auto pairFits = [&](std::size_t i) {
        return i + 1 < n && isDigit(data[i]) && isDigit(data[i + 1]) && !(data[i] == '1' && data[i + 1] == '6');
    };
    for (std::size_t i = n; i-- > 0;) {
        long stayB = SYMBOL + (data[i] == '{' ? 2 : 1) + cost[i + 1][SET_B];
        long stayC = pairFits(i) ? SYMBOL + 1 + cost[i + 2][SET_C] : NONE;
        cost[i][SET_B] = std::min(stayB, SYMBOL + 2 + stayC);
        cost[i][SET_C] = std::min(stayC, SYMBOL + 2 + stayB);
    }

    CodeSet set = cost[0][SET_C] < cost[0][SET_B] ? SET_C : SET_B;
    std::string out = set == SET_C ? "{C" : "{B";
    for (std::size_t i = 0; i < n;) {
        if (set == SET_B) {
            long stayB = SYMBOL + (data[i] == '{' ? 2 : 1) + cost[i + 1][SET_B];
            if (stayB != cost[i][SET_B]) {
                set = SET_C;
                out += "{C";
                continue;
            }
            out += data[i] == '{' ? "{{" : std::string(1, data[i]);
            ++i;
        } else {
            if (!pairFits(i) || SYMBOL + 1 + cost[i + 2][SET_C] != cost[i][SET_C]) {
                set = SET_B;
                out += "{B";
                continue;
            }
            out += static_cast<char>((data[i] - '0') * 10 + (data[i + 1] - '0'));
            i += 2;
        }
    }
    if (out.size() > 255) return std::nullopt;
    return out;
}

std::string escposBytes(const PrintJob& job) {
    std::string out = INITIALIZE;
    if (job.openDrawer) out += KICK_DRAWER;
    if (job.copy) out += CENTRE + BOLD + "COPY\n" + NOT_BOLD + LEFT;
    for (const std::string& line : layoutLines(job.text, job.columns)) out += line + '\n';
    if (!job.barcode.empty()) {
        if (std::optional<std::string> data = code128Data(job.barcode)) {
            out += CENTRE + BARCODE_STYLE;
            out += command({GS, 'k', 73, static_cast<int>(data->size())});
            out += *data;
            out += LEFT;
        }
    }
    return out + FEED_AND_CUT;
}
