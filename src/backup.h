// Backing the shop up and restoring it: the commands `pos backup FILE` and
// `pos restore FILE`, run in the shop directory.
//
// A backup is one consistent copy of the store (VACUUM INTO, one read
// transaction) taken while a till runs or not, synced, and never written
// over a file that exists; it leaves nothing beside FILE, whatever step
// fails, and a FILE whose directory could not be synced is removed again,
// so that a backup on disk is always one that stands. A restore takes a
// backup as data, never as code: a new store of the program's own schema
// with the backup's rows, each checked (store_restore.h), put in place as the
// store, whole or not at all, only while no till and no other pos command
// uses the shop; a backup refused leaves the shop exactly as it was. It
// removes the old store's -wal and -shm (they belong to the old store and
// must never be merged into the restored one), and writes the stock file
// from the restored store and the saved clock no earlier than its newest
// record, so that the next start takes the backup's stock and never stamps a
// receipt earlier than one on disk. The restored store gets a new till id
// for the events it logs from then on, so they never collide with what the
// old store pushed after the backup was taken (see renewTillId in store_copy.h).
//
// Threads: the main thread of a `pos` process of its own.
#pragma once

#include <string>

// `pos backup FILE`: copies ./timer/pos.db to FILE. Prints what it copied
// and returns 0, or says why not on standard error (problem.h) and returns
// the exit status of its kind: 75, try again later, when a restore holds
// the shop or the store stayed busy for STORE_BUSY_WAIT_MS, else 1, leaving
// no file of its own.
int backupShop(const std::string& file);

// `pos restore FILE`: puts FILE in place as ./timer/pos.db. Prints what it
// restored and returns 0, or says why not on standard error (for a backup
// refused, the table, the row and the reason) and returns 1, having touched
// nothing.
int restoreShop(const std::string& file);
