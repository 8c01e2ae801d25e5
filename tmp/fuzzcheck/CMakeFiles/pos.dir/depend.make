# Empty dependencies file for pos.
# This may be replaced when dependencies are built.
