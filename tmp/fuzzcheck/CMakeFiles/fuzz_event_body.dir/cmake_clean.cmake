file(REMOVE_RECURSE
  "CMakeFiles/fuzz_event_body.dir/fuzz/event_body_fuzz.cpp.o"
  "CMakeFiles/fuzz_event_body.dir/fuzz/event_body_fuzz.cpp.o.d"
  "fuzz_event_body"
  "fuzz_event_body.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/fuzz_event_body.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
