# Empty dependencies file for fuzz_line_editor.
# This may be replaced when dependencies are built.
