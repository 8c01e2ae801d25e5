// The receipt printer's address, as `--printer` and POS_PRINTER give it:
//
//   tcp://HOST[:PORT][?SETTINGS]   a network printer (port 9100 unless
//                                  given); HOST a name, an IPv4 address or
//                                  an IPv6 address in brackets ([::1])
//   PATH[?SETTINGS]                a character device (/dev/usb/lp0, a
//                                  /dev/serial/by-id link) or a file,
//                                  absolute or relative
//
// SETTINGS are KEY=VALUE joined by '&', each key at most once:
// `columns=N` (characters per line, 24 to 80; 42 unless given) and
// `settlements=0|1` (print each settlement's summary; 0 unless given). A
// '?' always starts the settings, so a path cannot hold one.
//
// Threads: any; it keeps no state and does no I/O.
#pragma once

#include <optional>
#include <string>
#include <string_view>

inline constexpr int PRINTER_PORT = 9100;
inline constexpr int PRINTER_MIN_COLUMNS = 24;
inline constexpr int PRINTER_MAX_COLUMNS = 80;
inline constexpr int PRINTER_COLUMNS = 42;

struct PrinterPlace {
    enum class Kind { TCP, PATH };
    Kind kind = Kind::PATH;
    // TCP: the name or address to connect to (an IPv6 address without its
    // brackets), and the port.
    std::string host;
    int port = PRINTER_PORT;
    // PATH: the device or file, as given.
    std::string path;
    int columns = PRINTER_COLUMNS;
    bool settlements = false;

    bool operator==(const PrinterPlace&) const = default;
};

// Reads a printer's address. Empty, with `error` set to one line saying
// what is wrong (for a usage error), when it is none of the forms above: an
// unknown scheme, an empty or malformed host, a port outside 1..65535, a
// path with nothing or something that is not the settings after it, an
// unknown or repeated setting, a value out of its bounds.
std::optional<PrinterPlace> parsePrinterPlace(std::string_view address, std::string& error);

// The address of `place` without its settings, for messages:
// "tcp://printer.local:9100", "tcp://[::1]:9100", "/dev/usb/lp0".
std::string printerPlaceText(const PrinterPlace& place);
