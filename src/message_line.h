// The clerk's message line, row 20 of the touch screen: what it tells of the
// shop beside the clerk's own steps, which message wins when several are
// due, and when each is forgotten. The other modules report facts and this
// one words them: the file writer which files could not be written
// (takeFileFaults), the commits that the store could not take
// (noteStoreFault), the clock that its file could not be saved or that the
// calendar has ended (takeClockNews), the start that the stock file did not
// give all seven volumes (noteStockFileRead), the receipt printer that it
// cannot print (printerTrouble, set by its thread). It also words a TERMINATE that
// cannot end yet.
//
// The clerk's own steps tell their outcome on the same row as they happen
// ("[ERROR] Invalid value", "[POS] cancel success!", the short money), drawn
// by the screens and the payment (library.h, process.h); the cart, payment
// and refund panels blank the row as they are drawn.
//
// Threads: with `mutex` held: the main thread, and the settlement on the
// clock thread (noteStoreFault).
#pragma once

#include <string>

// The store could not take a commit (a payment, a refund, a settlement, the
// catch-up at the menu): it is named first at the next telling, before any
// file, for the records it could not take are what matters most.
void noteStoreFault();

// At start-up, whether the stock file gave all seven volumes (a missing file
// counts as whole). One that did not is told once, at the first telling with
// nothing else due: the first menu.
void noteStockFileRead(bool whole);

// At each return to the menu, once the files not yet on disk were tried
// again and before the day's files are written: takes the clock's news. A
// tick whose save of the clock failed makes the clock's file one that could
// not be written, after those that failed before it; the calendar's end is
// told at the next telling with no file due.
void takeClockNews();

// What is due on the line, and forgets it: "[ERROR] cannot write <first>"
// (the store when it failed, else the first file that failed) and
// " and <n> more" for the <n> other files; with none, "[ERROR] printer:
// <why>" while the receipt printer fails with jobs waiting (told at every
// telling until it prints again: store_print.h); then the calendar's end;
// with neither, the stock file's notice; "" when nothing is due.
std::string takeDueMessage();

// Shows takeDueMessage() on the line when something is due; otherwise the
// line keeps what it shows.
void showDueMessage();

// A TERMINATE that cannot end: `name` (the stock file, the store) could not
// be written; the terminal stays at the menu.
void showCannotWrite(const std::string& name);

// Nothing is due any more: at a start, and once the screens are done.
void clearMessageLine();
