// The child's command line: own_module_path, child_command_line and the argument quoting.
#include "child/command_line.h"

#include <windows.h>
#include <stdlib.h>
#include <wchar.h>

#include "support/code_units.h"
#include "support/fatal.h"
#include "support/shell_functions.h"

wchar_t own_module_path[OWN_MODULE_PATH_CHARS];
wchar_t child_command_line[CHILD_COMMAND_LINE_CHARS];

namespace {

// Characters of child_command_line so far, and whether a character did not fit. Once one did
// not, nothing more is appended: a line with a character left out is no line to start with.
size_t child_command_line_length = 0;
bool child_command_line_too_long = false;

void append_command_line_char(wchar_t code_unit) {
    if (child_command_line_too_long || child_command_line_length >= CHILD_COMMAND_LINE_MAX_TEXT_CHARS) {
        child_command_line_too_long = true;
        return;
    }
    child_command_line[child_command_line_length++] = code_unit;
    child_command_line[child_command_line_length] = 0;
}

void append_command_line_chars(wchar_t code_unit, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        append_command_line_char(code_unit);
    }
}

bool is_quote_trigger(wchar_t code_unit) {
    return code_unit == SPACE || code_unit == TAB || code_unit == LINE_FEED ||
           code_unit == VERTICAL_TAB || code_unit == DOUBLE_QUOTE;
}

bool is_separator(wchar_t code_unit) {
    return code_unit == SPACE || code_unit == TAB;
}

bool needs_quotes(const wchar_t* argument) {
    for (; *argument != 0; ++argument) {
        if (is_quote_trigger(*argument)) {
            return true;
        }
    }
    return false;
}

}  // namespace

const wchar_t* get_own_module_path() {
    if (own_module_path[0] == 0 &&
        GetModuleFileNameW(/*module*/ nullptr, own_module_path, OWN_MODULE_PATH_CHARS) == 0) {
        abnormal_exit();
    }
    return own_module_path;
}

void clear_child_command_line() {
    child_command_line[0] = 0;
    child_command_line_length = 0;
    child_command_line_too_long = false;
}

bool append_command_line_argument(const wchar_t* argument) {
    if (argument[0] == 0) {
        // An empty argument must still count as one, or every later argument moves up a place.
        append_command_line_char(DOUBLE_QUOTE);
        append_command_line_char(DOUBLE_QUOTE);
        return !child_command_line_too_long;
    }
    if (!needs_quotes(argument)) {
        // Backslashes that no double quote follows are literal, so the text goes as it is.
        for (; *argument != 0; ++argument) {
            append_command_line_char(*argument);
        }
        return !child_command_line_too_long;
    }
    append_command_line_char(DOUBLE_QUOTE);
    for (const wchar_t* next = argument; *next != 0;) {
        size_t backslashes = 0;
        while (*next == BACKSLASH) {
            ++backslashes;
            ++next;
        }
        if (*next == 0) {
            // Doubled, so that the closing quote stays a delimiter.
            append_command_line_chars(BACKSLASH, 2 * backslashes);
            break;
        }
        if (*next == DOUBLE_QUOTE) {
            append_command_line_chars(BACKSLASH, 2 * backslashes + 1);
        } else {
            append_command_line_chars(BACKSLASH, backslashes);
        }
        append_command_line_char(*next);
        ++next;
    }
    append_command_line_char(DOUBLE_QUOTE);
    return !child_command_line_too_long;
}

bool join_child_command_line(int argument_count, wchar_t** arguments) {
    clear_child_command_line();
    if (argument_count <= 0) {
        return true;
    }
    arguments[0] = const_cast<wchar_t*>(get_own_module_path());
    for (int i = 0; i < argument_count; ++i) {
        if (i > 0) {
            append_command_line_char(SPACE);
        }
        append_command_line_argument(arguments[i]);
    }
    return !child_command_line_too_long;
}

// Each argument after the first takes at least one character of the line with it, one more for
// the space or the quote before it, but the first one's, and quotes to at most twice its length
// and two quotes, with a space before it: never more than three characters per character of the
// line and one more. The first is replaced by the module path: at most twice its length and two
// quotes.
size_t child_command_line_length_bound(size_t line_length, size_t module_path_length) {
    return 2 * module_path_length + 2 + 3 * (line_length + 1);
}

bool child_command_line_surely_fits() {
    return child_command_line_length_bound(wcslen(GetCommandLineW()), wcslen(get_own_module_path())) <=
           CHILD_COMMAND_LINE_MAX_TEXT_CHARS;
}

// The splitting rules read the program's name up to the closing double quote when it opens
// with one, and up to the first space or tab otherwise; only a rest that holds more than spaces
// and tabs gives a second element. Where readings may part (an unclosed quote, a quote or a
// control character inside an unquoted name), the answer is false and the splitter decides.
bool names_only_the_program(const wchar_t* line) {
    const wchar_t* rest = line;
    if (*rest == DOUBLE_QUOTE) {
        rest = wcschr(rest + 1, DOUBLE_QUOTE);
        if (rest == nullptr) {
            return false;
        }
        ++rest;
    } else {
        for (; *rest != 0 && !is_separator(*rest); ++rest) {
            if (*rest < SPACE || *rest == DOUBLE_QUOTE) {
                return false;
            }
        }
    }
    while (is_separator(*rest)) {
        ++rest;
    }
    return *rest == 0;
}

bool command_line_needs_splitting() {
    return !names_only_the_program(GetCommandLineW());
}

void build_child_command_line() {
    if (!command_line_needs_splitting()) {
        // The one element the splitter would give is the program's name, which the module path
        // replaces: a start without arguments (a double click, a shortcut) loads no splitter.
        wchar_t* program_alone[] = {nullptr};
        if (!join_child_command_line(1, program_alone)) {
            fatal_error(MESSAGE_COMMAND_LINE_TOO_LONG);
        }
        return;
    }
    int argument_count = 0;
    // The vector is never released: element 0 points at own_module_path until the process ends.
    wchar_t** arguments = shell_command_line_to_argv(GetCommandLineW(), &argument_count);
    if (arguments == nullptr) {
        fatal_error(MESSAGE_COMMAND_LINE_UNSPLITTABLE);
    }
    // The own module path may be longer than the name the user typed, so a line that reached
    // this process can still be too long for the child.
    if (!join_child_command_line(argument_count, arguments)) {
        fatal_error(MESSAGE_COMMAND_LINE_TOO_LONG);
    }
}
