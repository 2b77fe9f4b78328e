// jsonfmt: reads JSON documents and writes them again, indented, or only checks them. A
// command-line program of its own, with its own main; the parser and the printer recurse once
// per level of nesting, so a deeply nested document needs a deep stack.
//
//   jsonfmt [-c] [-i N] [FILE ...]    standard input when no FILE is given
//     -c    check only: print "FILE: valid, nesting depth D" for each
//     -i N  indent by N spaces, 0 to 16 (default 2)
// Exit status: 0 when every document is valid, 1 when one is not, 2 on a usage error or a
// file that cannot be read.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace {

// One node of a parsed document, owning its whole subtree by value. Scalars use only `text`,
// containers only `members`; a default-constructed node is already a complete null.
struct value {
    enum kind_t { null_value, boolean, number, string, array, object } kind = null_value;
    // For a string this is the source between the quotes with its escapes still in place, so the
    // printer can put quotes around it and write it out without escaping anything.
    std::string text;  // the number as written, the string decoded, "true" or "false"
    // Kept in document order, and a repeated key stays as a second entry, so printing neither
    // reorders nor merges members.
    std::vector<std::pair<std::string, value>> members;  // an array's elements have empty keys
};

// Thrown by `parser::fail` and caught in main for each document, so one invalid document does not
// stop the ones after it.
struct syntax_error {
    std::size_t line, column;
    std::string what;
};

// Recursive descent over one text with a single cursor, `at_`, that moves only forward. An
// instance is good for one document: `document()` starts wherever the cursor stands, and
// `deepest()` has its final value only after that call returns.
class parser {
public:
    explicit parser(const std::string& text) : text_(text) {}

    value document() {
        value result = parse_value(1);
        skip_space();
        if (at_ < text_.size()) fail("text after the document");
        return result;
    }

    // 0 for a lone scalar, 1 for `[]`, 2 for `[[1],2]`: only containers count as levels.
    std::size_t deepest() const { return deepest_; }

private:
    [[noreturn]] void fail(const std::string& what) const {
        std::size_t line = 1, column = 1;
        for (std::size_t i = 0; i < at_ && i < text_.size(); ++i) {
            if (text_[i] == '\n') {
                ++line;
                column = 1;
            } else {
                ++column;
            }
        }
        throw syntax_error{line, column, what};
    }

    // The test for '\0' is needed because strchr also finds the terminator of its own list, which
    // would make a zero byte in the input pass as white space.
    void skip_space() {
        while (at_ < text_.size() && std::strchr(" \t\r\n", text_[at_]) != nullptr && text_[at_] != '\0') ++at_;
    }

    // White space is skipped even when the answer is false, so an error raised next by `expect`
    // points at the character found instead of the gap before it.
    bool take(char wanted) {
        skip_space();
        if (at_ < text_.size() && text_[at_] == wanted) {
            ++at_;
            return true;
        }
        return false;
    }

    void expect(char wanted) {
        if (!take(wanted)) fail(std::string("expected '") + wanted + "'");
    }

    value parse_value(std::size_t depth) {
        skip_space();
        if (at_ >= text_.size()) fail("unexpected end of the document");
        const char next = text_[at_];
        if (next == '[' || next == '{') {
            if (depth > deepest_) deepest_ = depth;
            return parse_container(depth, next == '{');
        }
        value result;
        if (next == '"') {
            result.kind = value::string;
            result.text = parse_string();
        } else if (text_.compare(at_, 4, "null") == 0) {
            // The kind is null already, so only the cursor has to move. `compare` clamps its
            // length to what is left of the text, which keeps these tests in bounds near the end.
            at_ += 4;
        } else if (text_.compare(at_, 4, "true") == 0 || text_.compare(at_, 5, "false") == 0) {
            result.kind = value::boolean;
            result.text = next == 't' ? "true" : "false";
            at_ += result.text.size();
        } else {
            // Whatever starts no other value lands here too; `parse_number` then consumes nothing
            // and reports "expected a value".
            result.kind = value::number;
            result.text = parse_number();
        }
        return result;
    }

    value parse_container(std::size_t depth, bool is_object) {
        ++at_;
        value result;
        result.kind = is_object ? value::object : value::array;
        const char close = is_object ? '}' : ']';
        // Empty containers are settled before the loop, as the loop demands an element after the
        // opening bracket and after each comma. That is why `[1,]` fails at the bracket.
        if (take(close)) return result;
        do {
            std::string key;
            if (is_object) {
                skip_space();
                if (at_ >= text_.size() || text_[at_] != '"') fail("expected a member name");
                key = parse_string();
                expect(':');
            }
            result.members.emplace_back(std::move(key), parse_value(depth + 1));
        } while (take(','));
        expect(close);
        return result;
    }

    // Enters with the cursor on the opening quote and leaves it just past the closing one.
    std::string parse_string() {
        std::string result;
        for (++at_; at_ < text_.size() && text_[at_] != '"'; ++at_) {
            const unsigned char c = static_cast<unsigned char>(text_[at_]);
            if (c < 0x20) fail("a control character in a string");
            if (c != '\\') {
                result += static_cast<char>(c);
                continue;
            }
            // A backslash as the last byte ends the loop with the cursor at the end, so the check
            // below reports the missing quote.
            if (++at_ >= text_.size()) break;
            const char escaped = text_[at_];
            const char* plain = std::strchr("\"\\/bfnrtu", escaped);
            if (plain == nullptr || escaped == '\0') fail("an unknown escape");
            if (escaped == 'u') {  // kept as written: the printer writes it back unchanged
                if (at_ + 4 >= text_.size()) fail("a short \\u escape");
                result += "\\u" + text_.substr(at_ + 1, 4);
                at_ += 4;
            } else {
                // The pair is copied whole and the loop then steps past its second character, so
                // an escaped quote does not end the string.
                result += '\\';
                result += escaped;
            }
        }
        if (at_ >= text_.size()) fail("a string without its closing quote");
        ++at_;
        return result;
    }

    std::string parse_number() {
        const std::size_t start = at_;
        while (at_ < text_.size() && std::strchr("+-0123456789.eE", text_[at_]) != nullptr && text_[at_] != '\0') ++at_;
        if (at_ == start) fail("expected a value");
        return text_.substr(start, at_ - start);
    }

    // Only a reference: the text has to outlive the parser.
    const std::string& text_;
    std::size_t at_ = 0;
    std::size_t deepest_ = 0;
};

// `depth` is the number of containers around the item, 0 at the top. With indent 2, `[1,[2]]` puts
// the 1 after two spaces, the 2 after four, and the inner closing bracket after two again. The
// caller indents the item's first line.
void print(const value& item, int indent, std::size_t depth, std::string& out) {
    switch (item.kind) {
        case value::null_value: out += "null"; return;
        case value::boolean:
        case value::number: out += item.text; return;
        case value::string: out += '"' + item.text + '"'; return;
        case value::array:
        case value::object: break;
    }
    const bool is_object = item.kind == value::object;
    out += is_object ? '{' : '[';
    const std::string inner((depth + 1) * static_cast<std::size_t>(indent), ' ');
    for (std::size_t i = 0; i < item.members.size(); ++i) {
        out += (i == 0 ? "\n" : ",\n") + inner;
        if (is_object) out += '"' + item.members[i].first + "\": ";
        print(item.members[i].second, indent, depth + 1, out);
    }
    // Skipped for an empty container, which therefore stays on one line as `[]` or `{}`.
    if (!item.members.empty()) out += '\n' + std::string(depth * static_cast<std::size_t>(indent), ' ');
    out += is_object ? '}' : ']';
}

// fread returns 0 at the end and on an error alike; ferror tells them apart. An empty file is read
// successfully and fails later, in the parser.
bool read_all(std::FILE* file, std::string& text) {
    char chunk[65536];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, file)) > 0;) text.append(chunk, got);
    return std::ferror(file) == 0;
}

}  // namespace

int main(int argc, char** argv) {
    bool check_only = false;
    int indent = 2;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-c") == 0) {
            check_only = true;
        } else if (std::strcmp(argv[i], "-i") == 0 && i + 1 < argc) {
            indent = std::atoi(argv[++i]);
            if (indent < 0 || indent > 16) indent = 2;
        } else if (argv[i][0] == '-' && argv[i][1] != '\0') {
            std::fprintf(stderr, "usage: %s [-c] [-i N] [FILE ...]\n", argv[0]);
            return 2;
        } else {
            files.push_back(argv[i]);
        }
    }
    // A lone "-" gets past the option test above and means standard input, so the default needs no
    // separate path.
    if (files.empty()) files.push_back("-");
    int status = 0;
    for (const char* name : files) {
        const bool standard_input = std::strcmp(name, "-") == 0;
        std::FILE* file = standard_input ? stdin : std::fopen(name, "rb");
        std::string text;
        const bool read = file != nullptr && read_all(file, text);
        if (file != nullptr && !standard_input) std::fclose(file);
        if (!read) {
            std::fprintf(stderr, "jsonfmt: %s: cannot be read\n", name);
            // Ends the run at once, leaving later files unread, whereas a syntax error only sets
            // the status and goes on.
            return 2;
        }
        try {
            parser reader(text);
            const value document = reader.document();
            if (check_only) {
                std::printf("%s: valid, nesting depth %zu\n", name, reader.deepest());
            } else {
                std::string out;
                // Printing starts once the whole document has parsed, so an invalid one leaves
                // nothing on standard output.
                print(document, indent, 0, out);
                std::printf("%s\n", out.c_str());
            }
        } catch (const syntax_error& error) {
            std::fprintf(stderr, "jsonfmt: %s:%zu:%zu: %s\n", name, error.line, error.column, error.what.c_str());
            status = 1;
        }
    }
    return status;
}
