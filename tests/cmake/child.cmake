# The child-management probe is a GUI-subsystem program, as every launcher is, so that the
# console events reach it the way they reach a launcher.
target_link_options(child_probe PRIVATE -mwindows)
