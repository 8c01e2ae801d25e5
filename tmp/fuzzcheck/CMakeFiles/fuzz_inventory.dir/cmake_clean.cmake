file(REMOVE_RECURSE
  "CMakeFiles/fuzz_inventory.dir/fuzz/inventory_fuzz.cpp.o"
  "CMakeFiles/fuzz_inventory.dir/fuzz/inventory_fuzz.cpp.o.d"
  "fuzz_inventory"
  "fuzz_inventory.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/fuzz_inventory.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
