// The receipt printer's address. See printer_place.h.
#include "printer_place.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>

namespace {

bool isDigits(std::string_view text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// A decimal number of digits only, within [low, high].
std::optional<int> numberWithin(std::string_view text, int low, int high) {
    // Nine digits at most keep the sum below within an int. Leading zeros count too, so
    // "0000000080" is refused although its value is small.
    if (!isDigits(text) || text.size() > 9) return std::nullopt;
    int value = 0;
    for (char c : text) value = value * 10 + (c - '0');
    if (value < low || value > high) return std::nullopt;
    return value;
}

// `text` safe to show on one line: every byte outside printable ASCII as '?'.
std::string shown(std::string_view text) {
    std::string out;
    // A byte of 0x80 or more fails one of the two tests whether char is signed or not, so it
    // becomes '?'.
    for (char c : text) out += (c >= 0x20 && c < 0x7F) ? c : '?';
    return out;
}

bool isIPv4(const std::string& text) {
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

bool isIPv6(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// A host name (labels of letters, digits, '-' and '_', joined by dots) or
// a dotted IPv4 address; "" when it is, else what is wrong with it.
std::string hostFault(const std::string& host) {
    if (host.empty()) return "no host";
    // Digits and dots alone are judged as an IPv4 address only, so "10.0.0" is refused here
    // instead of passing as a name of three labels.
    if (host.find_first_not_of("0123456789.") == std::string::npos)
        return isIPv4(host) ? "" : "'" + host + "' is not an IPv4 address";
    if (host.size() > 253) return "the host name is longer than 253 characters";
    std::size_t at = 0;
    for (;;) {
        // Without a further dot the label ends at the end of the host. A trailing dot, as in
        // "printer.", leaves an empty last label, which is refused.
        std::size_t dot = std::min(host.find('.', at), host.size());
        std::string_view label = std::string_view(host).substr(at, dot - at);
        if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-')
            return "'" + shown(host) + "' is not a host name";
        for (char c : label)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_')
                return "'" + shown(host) + "' is not a host name";
        if (dot == host.size()) return "";
        at = dot + 1;
    }
}

// Reads `tcp://` and what follows it up to the settings into `place`; ""
// when it is good, else what is wrong.
std::string readNetworkPlace(std::string_view rest, PrinterPlace& place) {
    place.kind = PrinterPlace::Kind::TCP;
    std::string_view port;
    bool hasPort = false;
    if (!rest.empty() && rest.front() == '[') {
        // The colons up to ']' belong to the address, so the port is looked for only after it:
        // "[::1]:9100" gives the host "::1" and the port "9100".
        std::size_t close = rest.find(']');
        if (close == std::string_view::npos) return "an IPv6 address in brackets lacks its ']'";
        place.host = std::string(rest.substr(1, close - 1));
        if (!isIPv6(place.host)) return "'" + shown(place.host) + "' is not an IPv6 address";
        std::string_view after = rest.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return "only ':' and a port may follow the IPv6 address";
            port = after.substr(1);
            hasPort = true;
        }
    } else {
        std::size_t colon = rest.find(':');
        place.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) {
            port = rest.substr(colon + 1);
            hasPort = true;
            // Tested before the host, so that "::1", whose host part is empty, gets this hint and
            // not "no host".
            if (port.find(':') != std::string_view::npos) return "an IPv6 address goes in brackets: tcp://[::1]:9100";
        }
        if (rest.find('/') != std::string_view::npos) return "nothing but a port may follow the host";
        if (std::string fault = hostFault(place.host); !fault.empty()) return fault;
    }
    // hasPort tells "printer:" from "printer": the first has an empty port and is refused, the
    // second keeps the default.
    if (hasPort) {
        std::optional<int> number = numberWithin(port, 1, 65535);
        if (!number) return "the port must be a number from 1 to 65535, not '" + shown(port) + "'";
        place.port = *number;
    }
    return "";
}

// Reads the settings after the '?' into `place`; "" when they are good,
// else what is wrong.
std::string readSettings(std::string_view settings, PrinterPlace& place) {
    bool seenColumns = false;
    bool seenSettlements = false;
    std::size_t at = 0;
    for (;;) {
        std::size_t amp = std::min(settings.find('&', at), settings.size());
        std::string_view setting = settings.substr(at, amp - at);
        std::size_t equals = setting.find('=');
        // A lone '?' and a trailing '&' both end up here with an empty setting, which is a fault.
        if (equals == std::string_view::npos)
            return setting.empty() ? "an empty setting" : "the setting '" + shown(setting) + "' has no '='";
        std::string_view key = setting.substr(0, equals);
        std::string_view value = setting.substr(equals + 1);
        if (key == "columns") {
            if (seenColumns) return "'columns' is given twice";
            seenColumns = true;
            std::optional<int> number = numberWithin(value, PRINTER_MIN_COLUMNS, PRINTER_MAX_COLUMNS);
            if (!number)
                return "columns must be a number from " + std::to_string(PRINTER_MIN_COLUMNS) + " to " +
                       std::to_string(PRINTER_MAX_COLUMNS) + ", not '" + shown(value) + "'";
            place.columns = *number;
        } else if (key == "settlements") {
            if (seenSettlements) return "'settlements' is given twice";
            seenSettlements = true;
            if (value != "0" && value != "1") return "settlements must be 0 or 1, not '" + shown(value) + "'";
            place.settlements = value == "1";
        } else {
            return "unknown setting '" + shown(key) + "' (columns and settlements are known)";
        }
        // Otherwise an '&' stands at amp, so amp + 1 is at most the size and substr stays in
        // range.
        if (amp == settings.size()) return "";
        at = amp + 1;
    }
}

// Only `text` is lowered, so `prefix` must be given in lower case.
bool startsWithNoCase(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
    return true;
}

}  // namespace

std::optional<PrinterPlace> parsePrinterPlace(std::string_view address, std::string& error) {
    PrinterPlace place;
    std::size_t question = address.find('?');
    std::string_view where = address.substr(0, question);
    std::string fault;
    // C string calls such as inet_pton stop at a NUL, so what follows it would go unchecked.
    if (address.find('\0') != std::string_view::npos) {
        fault = "it holds a NUL byte";
    } else if (startsWithNoCase(where, "tcp://")) {
        fault = readNetworkPlace(where.substr(6), place);
    } else if (std::size_t scheme = where.find("://"); scheme != std::string_view::npos) {
        fault = "unknown kind '" + shown(where.substr(0, scheme)) + "://' (tcp:// or a path)";
    } else if (where.empty()) {
        fault = "no path";
    } else {
        place.path = std::string(where);
    }
    // A fault in the place is reported ahead of one in the settings.
    if (fault.empty() && question != std::string_view::npos) fault = readSettings(address.substr(question + 1), place);
    if (!fault.empty()) {
        error = "bad printer address '" + shown(address) + "': " + fault;
        return std::nullopt;
    }
    error.clear();
    return place;
}

std::string printerPlaceText(const PrinterPlace& place) {
    if (place.kind == PrinterPlace::Kind::PATH) return place.path;
    // A host that parsed holds a ':' only when it is an IPv6 address, so the brackets taken off in
    // parsing are put back.
    bool bracketed = place.host.find(':') != std::string::npos;
    return "tcp://" + (bracketed ? "[" + place.host + "]" : place.host) + ":" + std::to_string(place.port);
}
