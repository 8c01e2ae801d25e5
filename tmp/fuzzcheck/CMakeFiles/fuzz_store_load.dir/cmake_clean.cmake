file(REMOVE_RECURSE
  "CMakeFiles/fuzz_store_load.dir/fuzz/store_load_fuzz.cpp.o"
  "CMakeFiles/fuzz_store_load.dir/fuzz/store_load_fuzz.cpp.o.d"
  "fuzz_store_load"
  "fuzz_store_load.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/fuzz_store_load.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
