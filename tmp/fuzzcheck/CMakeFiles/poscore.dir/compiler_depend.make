# Empty compiler generated dependencies file for poscore.
# This may be replaced when dependencies are built.
