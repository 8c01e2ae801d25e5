# Empty compiler generated dependencies file for fuzz_inventory.
# This may be replaced when dependencies are built.
