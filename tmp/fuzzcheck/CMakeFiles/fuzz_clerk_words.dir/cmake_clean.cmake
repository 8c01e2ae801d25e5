file(REMOVE_RECURSE
  "CMakeFiles/fuzz_clerk_words.dir/fuzz/clerk_words_fuzz.cpp.o"
  "CMakeFiles/fuzz_clerk_words.dir/fuzz/clerk_words_fuzz.cpp.o.d"
  "fuzz_clerk_words"
  "fuzz_clerk_words.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/fuzz_clerk_words.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
