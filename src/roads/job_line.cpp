#include "job_line.h"

#include <variant>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "command_line.h"
#include "id_text.h"
#include "option_table.h"

namespace {

// Ordered, so that an "id" object comes back with its members as they came.
using json = nlohmann::ordered_json;

std::string line_message(int64_t line, const std::string& what) {
    return "\nLine " + std::to_string(line) + what + "\n";
}

bool is_blank(const std::string& text) {
    return text.find_first_not_of(" \t\r") == std::string::npos;
}

// The deepest nesting of arrays and objects in `text`, which must be valid
// JSON: brackets inside strings do not count.
int nesting_depth(const std::string& text) {
    int depth = 0, deepest = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
        } else if (c == '"') {
            in_string = true;
        } else if (c == '[' || c == '{') {
            if (++depth > deepest)
                deepest = depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return deepest;
}


std::string refusal(const std::string& option, const char* why) {
    return "\nOption " + option + " cannot be given in a job's options: " + why + "\n";
}

// The refusal of one option letter (and its argument, if it takes one).
std::optional<failure> refused_option(const option_entry& entry,
                                      const std::optional<std::string>& argument) {
    if (!entry.job_refusal)
        return std::nullopt;
    const std::string option = std::string("-") + entry.letter;
    if (!entry.refused_argument_start)
        return failure{refusal(option, entry.job_refusal)};
    if (argument && !argument->empty() && (*argument)[0] == entry.refused_argument_start)
        return failure{refusal(option + " " + *argument, entry.job_refusal)};
    return std::nullopt;
}

// Scans the letters of one option word at words[i]; moves i past an
// argument taken from the next word.
std::optional<failure> scan_option_word(const std::vector<std::string>& words, std::size_t& i) {
    const std::string& w = words[i];
    for (std::size_t j = 1; j < w.size(); ++j) {
        const option_entry* entry = find_option(w[j]);
        if (!entry)
            continue;  // parse_command_line words its own diagnostic
        if (entry->argument) {
            std::optional<std::string> argument;
            if (j + 1 < w.size())
                argument = w.substr(j + 1);
            else if (i + 1 < words.size())
                argument = words[++i];
            return refused_option(*entry, argument);
        }
        if (std::optional<failure> refused = refused_option(*entry, std::nullopt))
            return refused;
    }
    return std::nullopt;
}

// An option a job may not have, found by scanning its words by getopt's
// rules (POSIX: the first word that is not an option ends the scan) before
// parse_command_line runs. An option's argument is told from an option by
// the table ("-p -v" sets the preamble to "-v").
std::optional<failure> refused_job_option(const std::vector<std::string>& words) {
    for (std::size_t i = 0; i < words.size(); ++i) {
        const std::string& w = words[i];
        if (w == "--" || w.size() < 2 || w[0] != '-')
            break;
        if (std::optional<failure> refused = scan_option_word(words, i))
            return refused;
    }
    return std::nullopt;
}

// The settings of a job with these option words, or the reason it has none.
result<job_settings> job_settings_from(const std::vector<std::string>& words,
                                       const std::string& output, const job_settings& defaults,
                                       const char* program) {
    if (std::optional<failure> refused = refused_job_option(words))
        return *refused;

    // Not a batch and with an output name while scanning, so that -x is
    // judged as in a lone run with -o.
    job_settings start = defaults;
    start.batch = false;
    start.output_name = output;
    std::vector<std::string> argument_words;
    argument_words.reserve(words.size() + 1);
    argument_words.emplace_back(program);
    argument_words.insert(argument_words.end(), words.begin(), words.end());
    std::vector<char*> argv;
    for (std::string& w : argument_words)
        argv.push_back(w.data());
    argv.push_back(nullptr);
    parse_result parsed =
        parse_command_line(static_cast<int>(argument_words.size()), argv.data(), std::move(start));
    if (parsed.settings) {
        job_settings settings = std::move(*parsed.settings);
        settings.output_name = output;
        settings.verbose = false;
        settings.batch = false;
        return settings;
    }

    // What the job's lone run writes on standard error, help text and all.
    return failure{parsed.diagnostic + (parsed.wants_help ? help_text() : std::string())};
}

bool has_nul(const std::string& text) {
    return text.find('\0') != std::string::npos;
}

}  // namespace

namespace {

// The line as a JSON object, or what is wrong with it (the text after
// "Line N").
std::variant<json, std::string> parse_object(const std::string& text) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::parse_error& e) {
        if (e.byte > text.size())
            return std::string(" is not valid JSON: it ends too soon");
        return " is not valid JSON: error at byte " + std::to_string(e.byte);
    } catch (const json::out_of_range&) {
        return std::string(" has a number too large to read");
    }
    if (nesting_depth(text) > max_job_nesting)
        return " nests arrays and objects deeper than " + std::to_string(max_job_nesting) +
               " levels";
    if (!doc.is_object())
        return std::string(" is not a JSON object");
    return doc;
}

// What is wrong with the required fields, if anything.
std::optional<std::string> required_fields_problem(const json& doc) {
    const auto formula = doc.find("formula");
    if (formula == doc.end())
        return std::string(": \"formula\" is missing");
    if (!formula->is_string())
        return std::string(": \"formula\" must be a string");
    const auto output = doc.find("output");
    if (output == doc.end())
        return std::string(": \"output\" is missing");
    if (!output->is_string())
        return std::string(": \"output\" must be a string");
    // No file name holds one: the name would end there.
    if (has_nul(output->get_ref<const std::string&>()))
        return std::string(": \"output\" holds a NUL character");
    return std::nullopt;
}

// The "options" words, or what is wrong with them.
std::variant<std::vector<std::string>, std::string> option_words(const json& doc) {
    std::vector<std::string> words;
    const auto options = doc.find("options");
    if (options == doc.end())
        return words;
    if (!options->is_array())
        return std::string(": \"options\" must be an array of strings");
    for (std::size_t i = 0; i < options->size(); ++i) {
        const json& word = (*options)[i];
        const std::string item = "item " + std::to_string(i + 1) + " of \"options\"";
        if (!word.is_string())
            return ": " + item + " is not a string";
        // A command-line word cannot hold one: it would end there.
        if (has_nul(word.get_ref<const std::string&>()))
            return ": " + item + " holds a NUL character";
        words.push_back(word.get<std::string>());
    }
    return words;
}

}  // namespace

std::optional<read_line_result> read_job_line(const std::string& text, int64_t line,
                                              const job_settings& defaults, const char* program) {
    read_line_result r;
    r.job.line = line;
    r.job.settings = defaults;
    auto fail = [&](const std::string& what) {
        r.error = failure{line_message(line, what)};
        return r;
    };

    // Before the blank test: a reader may pass only the start of a long
    // line, and blanks there say nothing about the rest.
    if (text.size() > max_job_line_bytes)
        return fail(" is longer than " + std::to_string(max_job_line_bytes) + " bytes");
    if (is_blank(text))
        return std::nullopt;
    std::variant<json, std::string> parsed = parse_object(text);
    if (auto* problem = std::get_if<std::string>(&parsed))
        return fail(*problem);
    const json& doc = std::get<json>(parsed);

    // Read first, so that a failure on any other field still echoes them.
    if (auto id = doc.find("id"); id != doc.end())
        r.job.id_json = id_text(text);
    if (const auto output = doc.find("output"); output != doc.end() && output->is_string())
        r.job.output = output->get<std::string>();
    if (std::optional<std::string> problem = required_fields_problem(doc))
        return fail(*problem);
    std::variant<std::vector<std::string>, std::string> words = option_words(doc);
    if (auto* problem = std::get_if<std::string>(&words))
        return fail(*problem);

    result<job_settings> settings = job_settings_from(std::get<std::vector<std::string>>(words),
                                                      *r.job.output, defaults, program);
    if (!settings) {
        r.error = settings.error;
        return r;
    }
    r.job.settings = std::move(*settings);
    r.job.formula = doc.find("formula")->get<std::string>();
    return r;
}
