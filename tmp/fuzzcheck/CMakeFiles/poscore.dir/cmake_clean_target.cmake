file(REMOVE_RECURSE
  "libposcore.a"
)
