# Empty dependencies file for fuzz_saved_clock.
# This may be replaced when dependencies are built.
