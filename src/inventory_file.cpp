// The stock file. See inventory_file.h.
#include "inventory_file.h"

#include "file_writer.h"
#include "number_text.h"
#include "state_files.h"
#include "store.h"

bool readInventory(const std::string& text, Storage& storage) {
    std::size_t at = 0;
    bool readable = true;
    for (Product& entry : storage.product) {
        std::optional<int> volume;
        // After the first failure nothing more is read, so a later number can't land on the wrong
        // product: "5 7 x 9" gives 5, 7, then 0 for every product left.
        if (readable) {
            skipSpaces(text, at);
            volume = readInteger(text, at);
        }
        readable = volume.has_value();
        entry.volume = volume.value_or(0);
    }
    return readable;
}

std::string inventoryText(const Storage& storage) {
    std::string text;
    // Only position ties a volume to its product, so the order of `storage.product` is part of the
    // file's format.
    for (const Product& entry : storage.product) text += std::to_string(entry.volume) + "\t";
    return text;
}

bool loadInventory(Storage& storage) {
    StateFile file;
    // An unreadable file counts as a missing one here, so false only ever means text that was read
    // but fell short.
    if (!readStateFile(INVENTORY_FILE, file).empty() || !file.present) return true;  // nothing to take
    return readInventory(file.text, storage);
}

std::optional<std::string> inventoryOnDisk() {
    StateFile file;
    if (!readStateFile(INVENTORY_FILE, file).empty() || !file.present) return std::nullopt;
    return file.text;
}

namespace {

// What follows a write of the stock file holding `bytes`.
bool noteInventoryWrite(const Done& written, const std::string& bytes) {
    // Returns before the store is told, so it never hears of bytes that did not reach the disk.
    if (!written) {
        noteFileFault(INVENTORY_FILE);
        return false;
    }
    if (Store* store = shopStore()) store->noteInventoryWritten(bytes);
    return true;
}

}  // namespace

bool saveInventory(const Storage& storage) {
    std::string bytes = inventoryText(storage);
    return noteInventoryWrite(writeFileWhole(INVENTORY_FILE, bytes), bytes);
}

bool saveInventoryWithUnwrittenFiles(const Storage& storage) {
    WholeFile stock{INVENTORY_FILE, inventoryText(storage)};
    // A failed stock file is not noted by this call, so noteInventoryWrite does it.
    Done written = writeUnwrittenFilesWith(stock);
    return noteInventoryWrite(written, stock.bytes);
}

