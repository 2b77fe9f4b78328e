// Extraction of a compressed payload: its index and block table checked before anything is
// made, then its blocks decoded on several threads straight from the mapped image and written
// into the files as each block completes. Linked only into the launchers that carry zstd.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The most threads that decode at once; each holds one block's bytes.
constexpr uint32_t MAX_DECODE_THREADS = 8;

// Makes the launcher accept compressed payloads and extract them with the functions below.
void accept_compressed_payloads();

// Reads the index and the block table after the header, checking every name, full path, size
// and frame header, so that a payload the extraction would stop in creates nothing. Ends the
// process as the plain walk's check does, or with the damage message.
void check_compressed_payload();

// Writes the entry whose size the reader took last into the file entry_path, replacing any
// file there, from its blocks decoded one after another on this thread: the repair of one file.
void write_compressed_entry(uint64_t size);

// Writes every entry's file below target_directory. A block that does
// not decode to its bytes ends the process with the damage message; the run's failure cleanup
// then finds no file open.
void extract_compressed_files();
