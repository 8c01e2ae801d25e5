# Empty dependencies file for fuzz_clerk_words.
# This may be replaced when dependencies are built.
