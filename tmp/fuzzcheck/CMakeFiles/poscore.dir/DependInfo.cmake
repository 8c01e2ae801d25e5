
# Consider dependencies only in project.
set(CMAKE_DEPENDS_IN_PROJECT_ONLY OFF)

# The set of languages for which implicit dependencies are needed:
set(CMAKE_DEPENDS_LANGUAGES
  )

# The set of dependency files which are needed:
set(CMAKE_DEPENDS_DEPENDENCY_FILES
  "/work/main/src/backup.cpp" "CMakeFiles/poscore.dir/src/backup.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/backup.cpp.o.d"
  "/work/main/src/calendar.cpp" "CMakeFiles/poscore.dir/src/calendar.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/calendar.cpp.o.d"
  "/work/main/src/cli.cpp" "CMakeFiles/poscore.dir/src/cli.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/cli.cpp.o.d"
  "/work/main/src/event_log.cpp" "CMakeFiles/poscore.dir/src/event_log.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/event_log.cpp.o.d"
  "/work/main/src/file_writer.cpp" "CMakeFiles/poscore.dir/src/file_writer.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/file_writer.cpp.o.d"
  "/work/main/src/inventory_file.cpp" "CMakeFiles/poscore.dir/src/inventory_file.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/inventory_file.cpp.o.d"
  "/work/main/src/library.cpp" "CMakeFiles/poscore.dir/src/library.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/library.cpp.o.d"
  "/work/main/src/library_files.cpp" "CMakeFiles/poscore.dir/src/library_files.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/library_files.cpp.o.d"
  "/work/main/src/line_editor.cpp" "CMakeFiles/poscore.dir/src/line_editor.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/line_editor.cpp.o.d"
  "/work/main/src/main.cpp" "CMakeFiles/poscore.dir/src/main.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/main.cpp.o.d"
  "/work/main/src/number_text.cpp" "CMakeFiles/poscore.dir/src/number_text.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/number_text.cpp.o.d"
  "/work/main/src/pg.cpp" "CMakeFiles/poscore.dir/src/pg.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/pg.cpp.o.d"
  "/work/main/src/process.cpp" "CMakeFiles/poscore.dir/src/process.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/process.cpp.o.d"
  "/work/main/src/push.cpp" "CMakeFiles/poscore.dir/src/push.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/push.cpp.o.d"
  "/work/main/src/records.cpp" "CMakeFiles/poscore.dir/src/records.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/records.cpp.o.d"
  "/work/main/src/report.cpp" "CMakeFiles/poscore.dir/src/report.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/report.cpp.o.d"
  "/work/main/src/report_page.cpp" "CMakeFiles/poscore.dir/src/report_page.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/report_page.cpp.o.d"
  "/work/main/src/report_tables.cpp" "CMakeFiles/poscore.dir/src/report_tables.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/report_tables.cpp.o.d"
  "/work/main/src/report_view.cpp" "CMakeFiles/poscore.dir/src/report_view.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/report_view.cpp.o.d"
  "/work/main/src/screen_grid.cpp" "CMakeFiles/poscore.dir/src/screen_grid.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/screen_grid.cpp.o.d"
  "/work/main/src/server_schema.cpp" "CMakeFiles/poscore.dir/src/server_schema.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/server_schema.cpp.o.d"
  "/work/main/src/shop_lock.cpp" "CMakeFiles/poscore.dir/src/shop_lock.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/shop_lock.cpp.o.d"
  "/work/main/src/state_files.cpp" "CMakeFiles/poscore.dir/src/state_files.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/state_files.cpp.o.d"
  "/work/main/src/store.cpp" "CMakeFiles/poscore.dir/src/store.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/store.cpp.o.d"
  "/work/main/src/terminal.cpp" "CMakeFiles/poscore.dir/src/terminal.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/terminal.cpp.o.d"
  "/work/main/src/timer.cpp" "CMakeFiles/poscore.dir/src/timer.cpp.o" "gcc" "CMakeFiles/poscore.dir/src/timer.cpp.o.d"
  )

# Targets to which this target links.
set(CMAKE_TARGET_LINKED_INFO_FILES
  )

# Fortran module output directory.
set(CMAKE_Fortran_TARGET_MODULE_DIR "")
