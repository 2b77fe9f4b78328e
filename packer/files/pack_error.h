// The packer's one failure path: an exception carrying the line for standard error; main
// prints it after "tarven-pack: " and exits with code 2.
#pragma once

#include <stdexcept>
#include <string>

struct pack_error : std::runtime_error {
    explicit pack_error(const std::string& line) : std::runtime_error(line) {}
};
