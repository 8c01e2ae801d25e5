// Fuzz target: the inventory loader. Any bytes in ./timer/inventory.txt must
// load without a fault, and what loads must save and load back the same.
#include <cstddef>
#include <cstdint>
#include <string>

#include "inventory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);
    Storage loaded{};
    readInventory(text, loaded);
    Storage again{};
    readInventory(inventoryText(loaded), again);
    for (std::size_t i = 0; i < loaded.product.size(); ++i)
        if (again.product[i].volume != loaded.product[i].volume) __builtin_trap();
    return 0;
}
