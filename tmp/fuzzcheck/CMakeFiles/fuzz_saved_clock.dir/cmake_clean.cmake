file(REMOVE_RECURSE
  "CMakeFiles/fuzz_saved_clock.dir/fuzz/saved_clock_fuzz.cpp.o"
  "CMakeFiles/fuzz_saved_clock.dir/fuzz/saved_clock_fuzz.cpp.o.d"
  "fuzz_saved_clock"
  "fuzz_saved_clock.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/fuzz_saved_clock.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
