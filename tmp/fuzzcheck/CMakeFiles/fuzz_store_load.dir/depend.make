# Empty dependencies file for fuzz_store_load.
# This may be replaced when dependencies are built.
