// A backup taken back as data: `pos restore`'s copy of a backup file into a
// new store, row by row, every value checked.
//
// A backup file is bytes from anywhere, so only the rows of a store are taken
// from it, never what it defines besides them. A new store is made with the
// program's own schema at the backup's version (the steps of store_schema.h),
// and each row of the backup is checked and copied into it: every stamp a
// real time of the calendar (which ends with 9999-12-30) and each record's
// day that of its stamp; amounts, prices, counts, money and change numbers
// the till holds, none negative, a sale's amount its lines at the
// catalogue's prices and its change the money less the amount; stock any
// number the till holds (it makes negative stock itself); codes the stamps
// of their records' own times; a sale marked refunded exactly when a refund
// names it, and a refund naming a sale of the store; till ids 32 lower-case
// hex digits; a settlement's report named as the till names one; the event
// log's bodies readable and agreeing with their rows.
//
// What must stay exact stays exact: the rows' ids (settlements are referred
// to by id; till ids keep their order, also the negative ones an earlier
// restore gave) and the event log byte for byte (the server compares an
// event sent again byte for byte). A backup of an older version is copied
// at its version, and the store's own steps bring it up to date afterwards
// (renewTillId in store_copy.h).
//
// Threads: the main thread of `pos restore`.
#pragma once

#include <string>

#include "problem.h"

// Copies the backup at `backup` (read as it stands: nothing is written
// beside it) into `to`, a new empty file beside the shop's store, in one
// synced transaction; `to` then holds a store of the backup's version with
// a rollback journal. A problem saying why when the backup is not a store
// this program could have made: "it is not a store this program can read:
// ..." for a file that is no store or is damaged, what the file defines
// for another schema, and the table, the row and the reason for a value
// ("table sale, row id 3: its amount 13000 is not its lines at the
// catalogue's prices, 3000"). `to` is then the caller's to remove.
Done copyBackup(const std::string& backup, const std::string& to);
