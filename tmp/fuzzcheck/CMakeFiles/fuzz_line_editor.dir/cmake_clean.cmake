file(REMOVE_RECURSE
  "CMakeFiles/fuzz_line_editor.dir/fuzz/line_editor_fuzz.cpp.o"
  "CMakeFiles/fuzz_line_editor.dir/fuzz/line_editor_fuzz.cpp.o.d"
  "fuzz_line_editor"
  "fuzz_line_editor.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/fuzz_line_editor.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
