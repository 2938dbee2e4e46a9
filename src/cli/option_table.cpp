/*
 * Holds the option and format tables as static data built once on first use, and derives from them
 * everything that must agree: getopt's option string, the letters taking an argument, the help
 * text and the format list. Every derivation walks the tables in their order, so the help lists
 * options in table order and a letter lookup returns the first match.
 */
#include "option_table.h"

#include <algorithm>

namespace {

// The refusal reason shared by -v, -f and -h; for -f the entry's '?' narrows the refusal to the
// argument that asks for the format list.
const char printing[] = "a job prints nothing but its result";

const char help_head[] =
    "mathrast renders a LaTeX maths formula as an antialiased image\n"
    "and prints the HTML attributes that align it with the text baseline.\n"
    "\n"
    "Usage: mathrast [OPTION]...\n"
    "\n";

const char help_tail[] =
    "\n"
    "LaTeX maths string is read from stdin. Image written to stdout unless filename\n"
    "specified with -o option. Run with -f ? to list supported image formats.\n";

// Where the help text's descriptions start.
constexpr std::size_t help_column = 12;

}  // namespace

const std::vector<option_entry>& option_table() {
    static const std::vector<option_entry> table = {
        {'o', "name", "output filename", "the job's \"output\" names the image", 0},
        {'v', nullptr, "print verbose information", printing, 0},
        {'f', "format", "store images in 'format' (png by default)", printing, '?'},
        {'s', "n", "set oversampling factor for antialiasing to 'n' (4 by default)", nullptr, 0},
        {'r', "dpi", "set output resolution to 'dpi' dots per inch", nullptr, 0},
        {'p', "string", "add 'string' to LaTeX preamble (e.g. \\usepackage{...})", nullptr, 0},
        {'e', "env", "embed equation in \\begin{env}..\\end{env} (e.g. -e 'align*')", nullptr, 0},
        {'c', "colour", "set foreground RGB colour (000000 by default)", nullptr, 0},
        {'b', "colour", "set background RGB colour (A0A0A0 by default, ignored for png)", nullptr, 0},
        {'t', nullptr, "turn transparency OFF", nullptr, 0},
        {'x', "n", "also write an n-times image for srcset (n = 2, 3 or 4; needs -o)", nullptr, 0},
        {'B', nullptr, "batch: render the JSON jobs on stdin, one JSON result per line",
         "the job is already in a batch", 0},
        {'h', nullptr, "print this help text and exit", printing, 0},
    };
    return table;
}

// A linear scan of the static table; the returned pointer stays valid for the rest of the run,
// since the table is never rebuilt.
const option_entry* find_option(char letter) {
    for (const option_entry& entry : option_table())
        if (entry.letter == letter)
            return &entry;
    return nullptr;
}

std::string getopt_string() {
    // '+' stops scanning at the first word that is not an option, and the leading ':' makes getopt
    // return ':' rather than '?' for a missing argument; with this table the result is
    // "+:o:vf:s:r:p:e:c:b:tx:Bh".
    std::string letters = "+:";
    for (const option_entry& entry : option_table())
        letters += std::string(1, entry.letter) + (entry.argument ? ":" : "");
    return letters;
}

std::string letters_with_argument() {
    std::string letters;
    for (const option_entry& entry : option_table())
        if (entry.argument)
            letters += entry.letter;
    return letters;
}

const std::string& help_text() {
    static const std::string text = [] {
        std::string t = help_head;
        for (const option_entry& entry : option_table()) {
            std::string usage = std::string("-") + entry.letter;
            if (entry.argument)
                usage += std::string(" ") + entry.argument;
            // Pads the usage to column 12 with at least one blank after it: "-o name" (7
            // characters) is padded to 12, while a 12-character usage would get a 13th.
            usage.resize(std::max(usage.size() + 1, help_column), ' ');
            t += usage + entry.help + "\n";
        }
        return t + help_tail;
    }();
    return text;
}

const std::vector<format_entry>& format_table() {
    static const std::vector<format_entry> table = {{"png", image_format::png},
                                                    {"gif", image_format::gif}};
    return table;
}

std::string format_list() {
    std::string list = "Supported image formats: ";
    for (std::size_t i = 0; i < format_table().size(); ++i)
        list += (i ? ", " : "") + std::string(format_table()[i].name);
    return list + "\n";
}
