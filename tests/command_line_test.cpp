/*
 * Tests the command-line scanner by feeding word lists to parse_command_line and comparing the
 * parsed job settings, exit status and returned texts with expected values. The scan helper adds
 * the program name, builds a null-terminated argv, checks that parsing prints nothing itself, and
 * rebuilds what a lone run would write from the result's fields. Table-driven cases cover options
 * that yield settings and runs that end at once. Further tests pin the help text word for word,
 * match the letters that take an argument against the pandoc filter's copy, and check the
 * leading-digits number rule.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "command_line.h"
#include "option_table.h"
#include "support.h"

namespace {

// One parse result together with the standard output and standard error texts that a lone run with
// those words would produce.
struct scanned {
    parse_result result;
    std::string out, err;
};

// Takes the words by value so it can put the program name in front and hand out writable char
// pointers into its own strings.
scanned scan(std::vector<std::string> words) {
    // The name becomes argv[0]; the expected getopt messages below begin with it, as "mathrast:
    // invalid option -- 'y'".
    words.insert(words.begin(), "mathrast");
    std::vector<char*> argv;
    // Pointers are taken only after the insert, because inserting can move the strings and leave
    // earlier pointers dangling.
    for (auto& w : words)
        argv.push_back(w.data());
    // getopt-style scanning expects argv[argc] to be a null pointer.
    argv.push_back(nullptr);
    // Nothing is printed while scanning: the texts come back for the caller.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    scanned s;
    // argc counts the program name and the words but not the trailing null.
    s.result = parse_command_line(static_cast<int>(words.size()), argv.data());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    s.out = s.result.out;
    // What a lone run writes on standard error.
    s.err = s.result.diagnostic + (s.result.wants_help ? help_text() : "");
    return s;
}

// Lets RunsThatEndAtOnce name a local help_text, which would otherwise hide this function inside
// its own initializer.
std::string help() {
    return help_text();
}

struct settings_case {
    std::vector<std::string> args;
    // Runs only on settings that were produced, so it can dereference them.
    std::function<void(const job_settings&)> check;
};

TEST(CommandLine, SettingsFromOptions) {
    const settings_case cases[] = {
        {{}, [](const job_settings& s) {
             EXPECT_EQ(s.format, image_format::png);
             EXPECT_EQ(s.oversampling_factor, 4);
             EXPECT_EQ(s.resolution, 100);
             EXPECT_EQ(s.foreground.red, 0);
             EXPECT_EQ(s.background.green, 160);
             EXPECT_TRUE(s.transparent);
             EXPECT_FALSE(s.verbose);
             EXPECT_EQ(s.preamble, "");
             EXPECT_EQ(s.environment, "displaymath");
             EXPECT_FALSE(s.output_name);
         }},
        {{"--"}, [](const job_settings& s) {
             EXPECT_EQ(s.environment, "displaymath");
             EXPECT_EQ(s.hidpi_scale, 1);
         }},
        {{"-x", "3", "-o", "eq.png", "-x4"}, [](const job_settings& s) { EXPECT_EQ(s.hidpi_scale, 4); }},
        {{"-B", "-x", "2", "-s", "3"}, [](const job_settings& s) {
             // Batch mode accepts -x without -o, whereas a lone "-x 2" fails.
             EXPECT_TRUE(s.batch);
             EXPECT_EQ(s.hidpi_scale, 2);  // each job names its output
             EXPECT_FALSE(s.output_name);
         }},
        {{"-f", "gif", "-f", "png"}, [](const job_settings& s) { EXPECT_EQ(s.format, image_format::png); }},
        {{"-fgif"}, [](const job_settings& s) { EXPECT_EQ(s.format, image_format::gif); }},
        {{"-s", "3abc"}, [](const job_settings& s) { EXPECT_EQ(s.oversampling_factor, 3); }},
        {{"-s", " +7"}, [](const job_settings& s) { EXPECT_EQ(s.oversampling_factor, 7); }},
        {{"-s", "99999999999"}, [](const job_settings& s) { EXPECT_EQ(s.oversampling_factor, INT32_MAX); }},
        {{"-r", "72dpi"}, [](const job_settings& s) { EXPECT_EQ(s.resolution, 72); }},
        {{"-c", "FF"}, [](const job_settings& s) {
             EXPECT_EQ(s.foreground.red, 255);
             EXPECT_EQ(s.foreground.green, 0);
             EXPECT_EQ(s.foreground.blue, 0);
         }},
        {{"-c", "00FF00", "-c", "FF"}, [](const job_settings& s) {
             // The second -c gives only two digits and replaces red alone, so green 255 from
             // 00FF00 survives.
             EXPECT_EQ(s.foreground.red, 255);
             EXPECT_EQ(s.foreground.green, 255);
             EXPECT_EQ(s.foreground.blue, 0);
         }},
        {{"-b", "123456789"}, [](const job_settings& s) {
             // Only the first six of the nine digits are read, as three pairs: 12, 34, 56.
             EXPECT_EQ(s.background.red, 0x12);
             EXPECT_EQ(s.background.green, 0x34);
             EXPECT_EQ(s.background.blue, 0x56);
         }},
        {{"-b", "#123456"}, [](const job_settings& s) {
             // With a leading '#' the background stays at its default 160.
             EXPECT_EQ(s.background.red, 160);
             EXPECT_EQ(s.background.blue, 160);
         }},
        {{"-c", "-1"}, [](const job_settings& s) { EXPECT_EQ(s.foreground.red, -1); }},
        {{"-c", "aBcDeF"}, [](const job_settings& s) { EXPECT_EQ(s.foreground.blue, 0xEF); }},
        {{"-t", "-t", "-v"}, [](const job_settings& s) {
             // A second -t leaves transparency off rather than turning it back on.
             EXPECT_FALSE(s.transparent);
             EXPECT_TRUE(s.verbose);
         }},
        {{"-tv"}, [](const job_settings& s) { EXPECT_FALSE(s.transparent); EXPECT_TRUE(s.verbose); }},
        {{"-p", "one", "-p", "two%s"}, [](const job_settings& s) { EXPECT_EQ(s.preamble, "two%s"); }},
        {{"-e", "align*"}, [](const job_settings& s) { EXPECT_EQ(s.environment, "align*"); }},
        {{"-e", ""}, [](const job_settings& s) { EXPECT_EQ(s.environment, ""); }},
        {{"-o", ""}, [](const job_settings& s) { ASSERT_TRUE(s.output_name); EXPECT_EQ(*s.output_name, ""); }},
        {{"-oimages/eq.gif"}, [](const job_settings& s) {
             EXPECT_EQ(*s.output_name, "images/eq.gif");
             EXPECT_EQ(s.format, image_format::png);  // the extension chooses nothing
         }},
        {{"-o", "-v"}, [](const job_settings& s) { EXPECT_EQ(*s.output_name, "-v"); EXPECT_FALSE(s.verbose); }},
    };
    for (const auto& c : cases) {
        // Failures name the words of the case that produced them.
        SCOPED_TRACE(testing::PrintToString(c.args));
        scanned s = scan(c.args);
        // An ASSERT failure returns from the whole test, so the later cases are skipped.
        ASSERT_TRUE(s.result.settings);
        EXPECT_EQ(s.out, "");
        EXPECT_EQ(s.err, "");
        c.check(*s.result.settings);
    }
}

struct ending_case {
    std::vector<std::string> args;
    // Expected exit status: 0 for help or the format list, 1 for any error.
    int status;
    std::string out;   // "HELP" stands for the help text
    std::string err;   // "HELP" for the help text; "...+HELP": that text, then the help
};

TEST(CommandLine, RunsThatEndAtOnce) {
    const std::string formats = "Supported image formats: png, gif\n";
    // Options are checked in the order given: "-f ?" exits before a later bad -s is checked, but
    // an earlier bad -s fails first. Errors in a value start with a blank line and come without
    // help; getopt errors and misplaced words come with help.
    const ending_case cases[] = {
        {{"-f", "?"}, 0, formats, ""},
        {{"-f", "?anything"}, 0, formats, ""},
        {{"-f", "?", "-s", "0"}, 0, formats, ""},
        {{"-s", "0", "-f", "?"}, 1, "", "\nOversampling factor 0 is not a positive integer\n"},
        {{"-s", "-2"}, 1, "", "\nOversampling factor -2 is not a positive integer\n"},
        {{"-s", "many"}, 1, "", "\nOversampling factor many is not a positive integer\n"},
        {{"-f", "PNG"}, 1, "", "\nUnknown format 'PNG'\n"},
        {{"-f", "jpeg", "-f", "?"}, 1, "", "\nUnknown format 'jpeg'\n"},
        {{"-h"}, 0, "HELP", ""},
        // getopt's own wording, with the program name as invoked
        {{"-y"}, 1, "", "mathrast: invalid option -- 'y'\n+HELP"},
        {{"-x"}, 1, "", "mathrast: option requires an argument -- 'x'\n+HELP"},
        {{"-tq"}, 1, "", "mathrast: invalid option -- 'q'\n+HELP"},
        {{"-o"}, 1, "", "mathrast: option requires an argument -- 'o'\n+HELP"},
        {{"-t", "-p"}, 1, "", "mathrast: option requires an argument -- 'p'\n+HELP"},
        {{"word"}, 1, "", "mathrast: not an option: 'word' (options come before any other word)\n+HELP"},
        {{"-v", "word"}, 1, "", "mathrast: not an option: 'word' (options come before any other word)\n+HELP"},
        // no reordering: -f is never scanned
        {{"word", "-f", "?"}, 1, "", "mathrast: not an option: 'word' (options come before any other word)\n+HELP"},
        {{"-t", "--", "word"}, 1, "", "mathrast: not an option: 'word' (options come before any other word)\n+HELP"},
        {{"-r", "0"}, 1, "", "\nResolution 0 is not a positive integer\n"},
        {{"-r", "-100"}, 1, "", "\nResolution -100 is not a positive integer\n"},
        {{"-r", "dpi"}, 1, "", "\nResolution dpi is not a positive integer\n"},
        {{"-x", "5", "-o", "eq.png"}, 1, "", "\nHigh-density factor '5' is not 2, 3 or 4\n"},
        {{"-o", "eq.png", "-x", "2x"}, 1, "", "\nHigh-density factor '2x' is not 2, 3 or 4\n"},
        {{"-x", "1", "-o", "eq.png"}, 1, "", "\nHigh-density factor '1' is not 2, 3 or 4\n"},
        {{"-x", "2"}, 1, "", "\nOption -x needs -o: the n-times image is written beside the image file\n"},
        {{"-B", "-o", "eq.png"}, 1, "", "mathrast: -o cannot be used with -B: each job names its output\n+HELP"},
    };
    // Taken once and reused in every case.
    const std::string help_text = help();
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        scanned s = scan(c.args);
        EXPECT_FALSE(s.result.settings);
        EXPECT_EQ(s.result.exit_status, c.status);
        EXPECT_EQ(s.out, c.out == "HELP" ? help_text : c.out);
        // An expectation ending in "+HELP" but longer than it stands for its first part followed
        // by the help text.
        if (c.err == "HELP") {
            EXPECT_EQ(s.err, help_text);
        } else if (c.err.size() > 5 && c.err.substr(c.err.size() - 5) == "+HELP") {
            // Cuts the five characters of "+HELP" and appends the help text, so "mathrast: invalid
            // option -- 'y'\n+HELP" becomes that getopt line and then the help.
            EXPECT_EQ(s.err, c.err.substr(0, c.err.size() - 5) + help_text);
        } else {
            EXPECT_EQ(s.err, c.err);
        }
    }
}

// Each option and its argument are padded to twelve columns, as "-o name" plus five spaces before
// "output filename".
TEST(CommandLine, HelpTextHasEveryOptionInTwelveColumns) {
    const std::string text = help();
    // The two newlines show a blank line between the opening description and the usage line.
    EXPECT_NE(text.find("\n\nUsage: mathrast [OPTION]...\n\n-o name     output filename\n"),
              std::string::npos);
    EXPECT_NE(text.find("-p string   add 'string' to LaTeX preamble (e.g. \\usepackage{...})\n"),
              std::string::npos);
    EXPECT_NE(text.find("-e env      embed equation in \\begin{env}..\\end{env} (e.g. -e 'align*')\n"),
              std::string::npos);
    EXPECT_NE(text.find("-t          turn transparency OFF\n"
                        "-x n        also write an n-times image for srcset (n = 2, 3 or 4; needs -o)\n"
                        "-B          batch: render the JSON jobs on stdin, one JSON result per line\n"
                        "-h          print this help text and exit\n\n"
                        "LaTeX maths string is read from stdin. Image written to stdout unless filename\n"
                        "specified with -o option. Run with -f ? to list supported image formats.\n"),
              std::string::npos);
    // The text must end with a newline, so nothing printed after it joins its last line.
    EXPECT_EQ(text.back(), '\n');
}

// The help text that callers and the manual know, word for word: the
// option table must still make it.
TEST(OptionTable, MakesTheHelpTextWordForWord) {
    // Any change to the option table that alters spacing or wording fails here.
    EXPECT_EQ(help_text(),
              "mathrast renders a LaTeX maths formula as an antialiased image\n"
              "and prints the HTML attributes that align it with the text baseline.\n"
              "\n"
              "Usage: mathrast [OPTION]...\n"
              "\n"
              "-o name     output filename\n"
              "-v          print verbose information\n"
              "-f format   store images in 'format' (png by default)\n"
              "-s n        set oversampling factor for antialiasing to 'n' (4 by default)\n"
              "-r dpi      set output resolution to 'dpi' dots per inch\n"
              "-p string   add 'string' to LaTeX preamble (e.g. \\usepackage{...})\n"
              "-e env      embed equation in \\begin{env}..\\end{env} (e.g. -e 'align*')\n"
              "-c colour   set foreground RGB colour (000000 by default)\n"
              "-b colour   set background RGB colour (A0A0A0 by default, ignored for png)\n"
              "-t          turn transparency OFF\n"
              "-x n        also write an n-times image for srcset (n = 2, 3 or 4; needs -o)\n"
              "-B          batch: render the JSON jobs on stdin, one JSON result per line\n"
              "-h          print this help text and exit\n"
              "\n"
              "LaTeX maths string is read from stdin. Image written to stdout unless filename\n"
              "specified with -o option. Run with -f ? to list supported image formats.\n");
}

// The pandoc filter keeps its own copy of the letters that take an argument
// (it must tell "-p -v" from "-p" and "-v"); it must be the table's.
TEST(OptionTable, PandocFilterKnowsTheLettersWithAnArgument) {
    // The source directory macro and the path literal join into one string literal at compile
    // time.
    const std::string filter = read_file(MATHRAST_SOURCE_DIR "/integrations/pandoc/mathrast-filter");
    const std::string key = "LETTERS_WITH_ARGUMENT = \"";
    const std::size_t at = filter.find(key);
    // Stops the test if the filter no longer has the key, since the offsets below would be
    // meaningless.
    ASSERT_NE(at, std::string::npos);
    const std::size_t start = at + key.size();
    // Takes the text up to the next double quote; without one, substr clamps and takes the rest of
    // the file.
    std::string copy = filter.substr(start, filter.find('"', start) - start);
    std::string ours = letters_with_argument();
    // Sorting makes the letter order irrelevant, while duplicates still make the strings differ.
    std::sort(copy.begin(), copy.end());
    std::sort(ours.begin(), ours.end());
    EXPECT_EQ(copy, ours);
    // Also pins the exact set, so adding a letter to both copies still needs this line changed.
    EXPECT_EQ(ours, "bcefoprsx");
}

TEST(CommandLine, LeadingDigitsRule) {
    // Leading spaces are skipped, one sign is read, digits stop at the first other character, text
    // without leading digits gives 0, and overflow clamps to the int32 limit of the matching sign.
    const std::pair<const char*, int32_t> cases[] = {
        {"12", 12}, {"  -3x", -3}, {"+4", 4}, {"", 0}, {"x5", 0}, {"-99999999999", INT32_MIN},
    };
    // Streaming the text names the failing input in the message.
    for (const auto& [text, value] : cases)
        EXPECT_EQ(leading_digits_value(text), value) << text;
}

}  // namespace
