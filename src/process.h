// The transactions: cart editing, payment, refund, the stock stamp and the
// daily settlement. They change the store record and the ledgers and report
// their outcome through `key` (ERROR for an edit or refund that cannot be
// applied, CANCEL/MENU for a declined refund).
//
// Threads: sale, payment, refund and stock run on the main thread; settle
// runs on the clock thread. Both hold `mutex` while they run.
#pragma once

#include <functional>
#include <memory>

#include "records.h"
#include "store.h"

// Applies one cart command. `op` '+' adds `quantity` units of product
// `productNumber` (1-7) when 0 <= quantity <= its volume; '-' takes them back
// when 0 <= quantity <= its count in the cart. Stock, counts, the cart's
// amount and the day's sales move together. A refused command (no such
// product, too few units, or a total that would leave the int range) sets
// `key` to ERROR and changes nothing.
void sale(int productNumber, int op, int quantity, SaleRecord& cart, Storage& storage);

// How payment and refund wait for the clock's next tick when every minute
// of the current one is taken: given the tick's reading, it returns true
// once the published store time has moved past it, or false when the record
// must not be made (the terminal is shutting down). The command loop passes
// one that lets `mutex` go while it waits; without one (empty) the wait
// polls the published time, holding the caller's locks.
using TickWait = std::function<bool(const ClockTime& tick)>;

// Takes the money for the confirmed `cart` until it covers the amount, then
// stamps the cart from the store clock, gives it its receipt code and pushes
// it at the head of the sale ledger, which takes it over (`cart` is left
// empty). The code is unique: one already taken (by a record, or by a file
// of its name in the shop directory) moves to a later minute of the same
// tick, and when all eight minutes of the tick are taken the payment waits
// for the clock's next tick (`waitForTick`). Returns false, with nothing
// paid and the stock and ledgers untouched, when the input ends before
// enough money was typed or the wait for a tick ended without one.
bool payment(std::unique_ptr<SaleRecord>& cart, SaleManagement& ledgers, const TickWait& waitForTick = {});

// Refunds the sold receipt whose code is `code` (from the ledger, or from
// the store for a receipt of an earlier day or run), after the clerk
// confirms with the receipt's refund panel on both screens; the refund code
// is unique, and found, like a receipt code.
// Outcomes through `key`: ERROR when no sold receipt matches (or a
// total would leave the int range), `record` untouched and nothing drawn;
// MENU when the clerk declines, or the wait for a free minute ends without
// one as payment's may (the cancel message shown, both screens' panels
// cleared, `record` freed); REFUND when done:
// stock back, receipt marked '1', totalRefund up, `record` filled and taken
// over by the refund ledger (`record` is left empty). A refund waits for a
// free minute as a payment does (`waitForTick`).
void refund(Word code, std::unique_ptr<RefundRecord>& record, Storage& storage,
            SaleManagement& ledgers, const TickWait& waitForTick = {});

// Stamps the store record with the store clock.
void stock(Storage& storage);

// Closes the store day. The settlement closes exactly the records stamped
// before the store clock's day; records of the new day (a cart paid after
// midnight) stay open for the next one. In this order: the settlement is
// committed to the store (if any), the settlement report written, the
// closed records dropped from the ledgers, the store record restocked
// (restockAfterSettlement) and stamped, SETTLE_SIGN cleared and `key` back at
// MENU. Called by the clock thread with `key` at SETTLE.
void settle(Storage& storage, SaleManagement& ledgers);

// The store record after a settlement at `now`: each volume 100 less what the
// records of `now`'s day sold plus what they refunded, and the totals of
// those records only.
void restockAfterSettlement(Storage& storage, const SaleManagement& ledgers, const ClockTime& now);

// The volumes and totals of a store record, as the store keeps them.
StoredStock storedStock(const Storage& storage);

// Pushes a sale or a refund at the head of its ledger; its day's files are
// then written at the next Synchronize.
void pushSale(SaleManagement& ledgers, std::unique_ptr<SaleRecord> record);
void pushRefund(SaleManagement& ledgers, std::unique_ptr<RefundRecord> record);

// Frees every node and record of both ledgers, one node at a time.
void freeLedgers(SaleManagement& ledgers);

// ---- checks -------------------------------------------------------------------
// Where a broken invariant would corrupt the records. Each aborts (assert)
// when it does not hold, in builds without NDEBUG (the sanitizer builds);
// in the others it costs nothing.

// Every node of the sale list holds exactly one record, a sale, and every
// node of the refund list exactly one, a refund; each count is its list's
// length.
void checkLedgers(const SaleManagement& ledgers);

// A cart's amount is the sum of its lines' price times count.
void checkCartAddsUp(const SaleRecord& cart);

// The store record moved with the cart since `before`, the store record as
// the sale began: each product's volume is down by its count in the cart and
// the day's sales are up by the cart's amount, which adds up.
void checkCartAgainstStock(const SaleRecord& cart, const Storage& before, const Storage& now);
