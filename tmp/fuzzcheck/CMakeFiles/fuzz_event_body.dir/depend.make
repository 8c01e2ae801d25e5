# Empty dependencies file for fuzz_event_body.
# This may be replaced when dependencies are built.
