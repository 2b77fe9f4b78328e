// Payload names: the UTF-8 names of the file system and the command line turned into
// UTF-16LE, the rules a name must keep to be a file on Windows, and uniqueness without regard
// to case.
#pragma once

#include <map>
#include <string>
#include <vector>

// Raised by the name functions; holds the rule broken, worded to follow the name.
struct name_rule_error {
    std::string rule;
};

// Splits a NAME given on the command line at '/' and '\'. Throws name_rule_error when it is
// empty or not relative; empty components stay, for the rules to report.
std::vector<std::string> split_given_name(const std::string& name);

// Joins UTF-8 components into a payload name after checking every rule but uniqueness. A
// backslash left inside a component came from a file-system name, where it is a character
// and not a separator, and is refused. Throws name_rule_error.
std::u16string make_payload_name(const std::vector<std::string>& components);

// A payload name as UTF-8 for messages, control characters escaped.
std::string display_name(const std::u16string& name);

// Sets up the character classification that case-insensitive comparison needs.
void init_name_folding();

// The names taken so far, compared as Windows compares file names: code unit by code unit
// after upper-casing. Also refuses a name that an earlier one needs as a directory, or the
// reverse, since extraction could make only one of them.
class name_registry {
public:
    // Records name from source; throws name_rule_error when it clashes with an earlier one.
    void add(const std::u16string& name, const std::string& source);

private:
    struct taken {
        std::u16string name;
        std::string source;
    };
    std::map<std::u16string, taken> files_;
    std::map<std::u16string, taken> directories_;
};
