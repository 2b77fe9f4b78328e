// The payload linked into this executable: its first byte and its length in bytes, both
// defined by the payload object that the packer or the build links in.
#pragma once

extern "C" const unsigned char embedded_payload_data[];
extern "C" const unsigned long long embedded_payload_length;
