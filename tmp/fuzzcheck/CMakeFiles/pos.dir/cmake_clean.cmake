file(REMOVE_RECURSE
  "CMakeFiles/pos.dir/src/pos.cpp.o"
  "CMakeFiles/pos.dir/src/pos.cpp.o.d"
  "pos"
  "pos.pdb"
)

# Per-language clean rules from dependency scanning.
foreach(lang CXX)
  include(CMakeFiles/pos.dir/cmake_clean_${lang}.cmake OPTIONAL)
endforeach()
