// tally, a small script interpreter: its narrow entry, which the packed application calls from
// run_code (and a plain command-line build would call from main).
#pragma once

// Runs `tally SCRIPT [ARG...]` with UTF-8 arguments and returns the exit code.
int tally_main(int argc, char** argv);
