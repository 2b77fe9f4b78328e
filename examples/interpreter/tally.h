// tally, a small script interpreter: its narrow entry, which a command-line build calls from
// main and the packed application from run_code.
#pragma once

// Runs `tally SCRIPT [ARG...]` with UTF-8 arguments and returns the exit code.
int tally_main(int argc, char** argv);
