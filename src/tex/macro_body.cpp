#include "macro_body.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

#include "primitives.h"
#include "vetted.h"

namespace {


// NFSS font shapes (\OT1/cmr/bx/n) and families: data that font selection
// reads, passed around as arguments, never run as code.
bool font_declaration(const std::string& key) {
    return key.size() > 1 && key[0] == '\\' && std::count(key.begin(), key.end(), '/') >= 2 &&
           key.find(' ') == std::string::npos;
}

}  // namespace

direct_judgement judge_direct(const std::string& key, const std::string& text) {
    direct_judgement d;
    const vetted_word* vetted = find_vetted(text);
    if (excuses(vetted, "*") || scratch_words().count(key) || font_declaration(key))
        return d;
    const tex_meaning m = parse_meaning(text);
    switch (m.kind) {
    case meaning_kind::undefined:
        d.status = direct_judgement::unsafe;
        d.reason = "undefined";
        return d;
    case meaning_kind::primitive:
        if (classify_primitive(m.name) == primitive_class::unsafe) {
            d.status = direct_judgement::unsafe;
            d.reason = known_primitive(m.name) ? "primitive \\" + m.name : "unknown primitive \\" + m.name;
        }
        return d;
    case meaning_kind::math_char:
    case meaning_kind::character:
    case meaning_kind::font:
        return d;
    case meaning_kind::reg:
        if (m.name == "toks") {
            d.status = direct_judgement::unsafe;
            d.reason = "token register (its tokens are not known)";
        } else if (m.name == "count" && m.number < 10) {
            d.status = direct_judgement::unsafe;
            d.reason = "\\count" + std::to_string(m.number) + " (the page number)";
        }
        return d;
    case meaning_kind::char_let:
        if (m.name == "math shift character" || m.name == "macro parameter character") {
            d.status = direct_judgement::unsafe;
            d.reason = m.name;
        }
        return d;
    case meaning_kind::other:
        d.status = direct_judgement::unsafe;
        d.reason = "meaning \"" + text + "\"";
        return d;
    case meaning_kind::macro:
        break;
    }
    d.status = direct_judgement::macro;
    d.tokens = scan_printed_tokens(m.parameters);
    d.parameter_spots = d.tokens.spots.size();
    printed_tokens body = scan_printed_tokens(m.body);
    if (!excuses(vetted, "*"))
        add_environment_words(body);
    d.tokens.spots.insert(d.tokens.spots.end(), body.spots.begin(), body.spots.end());
    d.tokens.dollars += body.dollars;
    d.tokens.bad_parameter = d.tokens.bad_parameter || body.bad_parameter;
    if (vetted) {
        d.balance_excused = excuses(vetted, "balance");
        for (printed_spot& sp : d.tokens.spots)
            for (auto& r : sp.readings)
                r.erase(std::remove_if(r.begin(), r.end(),
                                       [&](const std::string& w) { return excuses(vetted, w); }),
                        r.end());
        if (d.balance_excused)
            return d;
    }
    if (d.tokens.bad_parameter) {
        d.status = direct_judgement::unsafe;
        d.reason = "a parameter character in its body";
    } else if (m.body.find("$$") != std::string::npos) {
        // display maths from inside a job's formula (\[ in \text{...})
        d.status = direct_judgement::unsafe;
        d.reason = "$$ (display maths of its own)";
    } else if (d.tokens.dollars % 2 != 0) {
        d.status = direct_judgement::unsafe;
        d.reason = "an unmatched $";
    }
    return d;
}

namespace {

// The primitive a word means, or "".
std::string primitive_of(const std::string& word, const meaning_map& meanings) {
    const auto it = meanings.find(word);
    // A primitive prints as its name alone: a meaning with a space in it
    // (every macro) is never one, and is not parsed for nothing.
    if (it == meanings.end() || (it->second.find(' ') != std::string::npos && it->second != "\\ "))
        return "";
    // The same few meanings are asked of again and again, for every body
    // that names them: each is parsed once (per thread).
    thread_local std::unordered_map<std::string, std::string> parsed;
    const auto known = parsed.find(it->second);
    if (known != parsed.end())
        return known->second;
    const tex_meaning m = parse_meaning(it->second);
    return parsed.emplace(it->second, m.kind == meaning_kind::primitive ? m.name : "").first->second;
}

}  // namespace

const direct_judgement& judged_direct(const std::string& key, const std::string& text) {
    // Kept for the whole process (entries are never removed, so references
    // stay good), shared by the threads.
    static std::mutex lock;
    static std::unordered_map<std::string, direct_judgement> judged;
    std::string both = key;
    both += '\0';
    both += text;
    {
        std::lock_guard<std::mutex> hold(lock);
        const auto known = judged.find(both);
        if (known != judged.end())
            return known->second;
    }
    direct_judgement d = judge_direct(key, text);
    std::lock_guard<std::mutex> hold(lock);
    return judged.emplace(std::move(both), std::move(d)).first->second;
}

// The first reading of a spot whose words are all defined (or scratch);
// null when none is, or (with `absent`) when a word is not asked yet.
const std::vector<std::string>* defined_reading(const printed_spot& s, const meaning_map& meanings,
                                                bool* absent) {
    for (const auto& r : s.readings) {
        bool defined = true;
        for (const std::string& w : r) {
            if (scratch_words().count(w))
                continue;
            const auto it = meanings.find(w);
            if (it == meanings.end()) {
                if (absent)
                    *absent = true;
                defined = false;
            } else if (it->second == "undefined") {
                defined = false;
            }
        }
        if (defined)
            return &r;
    }
    return nullptr;
}

// Which spots of a body are only named there, not run: what \let, \def
// and their kin assign (the source of \let is run later, so it counts),
// \ifx's operands, what \string or \meaning turn into characters. Their
// meaning when the probe asked is not what the body uses.
std::vector<bool> named_only(const direct_judgement& d, const meaning_map& meanings,
                             std::vector<bool>* let_sources) {
    const auto& spots = d.tokens.spots;
    std::vector<bool> named(spots.size(), false);
    std::vector<bool> source(spots.size(), false);
    for (std::size_t k = d.parameter_spots; k < spots.size(); ++k) {
        if (named[k])
            continue;
        const std::vector<std::string>* reading = defined_reading(spots[k], meanings);
        if (!reading || reading->size() != 1)
            continue;
        const std::string prim = primitive_of(reading->front(), meanings);
        // the operand is the next token: a word only when nothing stands between
        const auto next_is_word = [&](std::size_t j) {
            return j < spots.size() && spots[j].gap.find_first_not_of(' ') == std::string::npos;
        };
        if (prim == "let" && next_is_word(k + 1)) {
            named[k + 1] = true;
            // its source: followed (what it means runs later), but not run here
            if (k + 2 < spots.size() &&
                spots[k + 2].gap.find_first_not_of(" =") == std::string::npos)
                source[k + 2] = true;
        } else if (prim == "futurelet" || prim == "def" || prim == "edef" ||
            prim == "gdef" || prim == "xdef" || prim == "chardef" || prim == "mathchardef" ||
            prim == "countdef" || prim == "dimendef" || prim == "skipdef" || prim == "muskipdef" ||
            prim == "toksdef" || prim == "string" || prim == "meaning" || prim == "ifdefined") {
            if (next_is_word(k + 1))
                named[k + 1] = true;
        } else if (prim == "ifx") {
            if (next_is_word(k + 1)) {
                named[k + 1] = true;
                if (next_is_word(k + 2))
                    named[k + 2] = true;
            } else if (k + 1 < spots.size()) {
                // a character first: the word after it is the second operand
                const std::string& g = spots[k + 1].gap;
                if (g.find_first_not_of(' ') == g.find_last_not_of(' '))
                    named[k + 1] = true;
            }
        }
    }
    if (let_sources)
        *let_sources = source;
    return named;
}

namespace {

// The words a body assigns itself (\def, \let, ... targets): where the
// body uses them, they mean what the body made them.
std::set<std::string> defined_here(const direct_judgement& d, const meaning_map& meanings,
                                   const std::vector<bool>& named) {
    std::set<std::string> own;
    const auto& spots = d.tokens.spots;
    for (std::size_t k = d.parameter_spots + 1; k < spots.size(); ++k) {
        if (!named[k] || spots[k].readings.empty() || spots[k].readings.front().size() != 1)
            continue;
        const std::vector<std::string>* before = defined_reading(spots[k - 1], meanings);
        if (!before || before->size() != 1)
            continue;
        const std::string prim = primitive_of(before->front(), meanings);
        if (prim == "def" || prim == "edef" || prim == "let" || prim == "futurelet" || prim == "gdef" ||
            prim == "xdef" || prim == "chardef" || prim == "mathchardef")
            own.insert(spots[k].readings.front().front());
    }
    return own;
}

}  // namespace

std::vector<follow> followed_spots(const direct_judgement& d, const meaning_map& meanings,
                                   const std::set<std::string>* assigned_elsewhere) {
    std::vector<bool> sources;
    const std::vector<bool> named = named_only(d, meanings, &sources);
    const std::set<std::string> own = defined_here(d, meanings, named);
    std::vector<follow> out(d.tokens.spots.size(), follow::yes);
    // A global assignment to global scratch: the prefix (\global, \gdef,
    // \xdef) is not followed.
    const auto word_at = [&](std::size_t j) -> std::string {
        if (j >= d.tokens.spots.size() || d.tokens.spots[j].gap.find_first_not_of(' ') != std::string::npos)
            return "";
        const auto& readings = d.tokens.spots[j].readings;
        return readings.empty() || readings.front().size() != 1 ? std::string() : readings.front().front();
    };
    for (std::size_t k = d.parameter_spots; k < d.tokens.spots.size(); ++k) {
        const std::vector<std::string>* r = defined_reading(d.tokens.spots[k], meanings);
        if (!r || r->size() != 1)
            continue;
        const std::string prim = primitive_of(r->front(), meanings);
        if (prim == "gdef" || prim == "xdef") {
            if (global_scratch_words().count(word_at(k + 1)))
                out[k] = out[k + 1] = follow::no;
        } else if (prim == "global") {
            const std::string next = word_at(k + 1);
            const std::string what = primitive_of(next, meanings);
            // (an assignment word not asked yet is asked and judged on its own)
            if (global_scratch_words().count(next) ||
                ((what.empty() || what == "let" || what == "def" || what == "edef" ||
                  what == "chardef" || what == "mathchardef" || what == "advance" ||
                  what == "multiply" || what == "divide") &&
                 global_scratch_words().count(word_at(k + 2))))
                out[k] = follow::no;
        }
    }
    for (std::size_t k = 0; k < d.tokens.spots.size(); ++k) {
        const printed_spot& s = d.tokens.spots[k];
        if (out[k] == follow::no)
            continue;
        const auto elsewhere = [&](const std::string& w) {
            // undefined when asked, and assigned by code of the closure:
            // when it runs, it means what that code made it (or is an error)
            if (!assigned_elsewhere || !assigned_elsewhere->count(w))
                return false;
            const auto it = meanings.find(w);
            return it != meanings.end() && it->second == "undefined";
        };
        if (named[k] || std::any_of(s.readings.begin(), s.readings.end(),
                                    [&](const std::vector<std::string>& r) {
                                        return r.size() == 1 && (own.count(r.front()) || elsewhere(r.front()));
                                    }))
            out[k] = follow::no;
        else if (k < d.parameter_spots || sources[k])
            out[k] = follow::defined_only;
    }
    return out;
}

std::set<std::string> defined_here(const direct_judgement& d, const meaning_map& meanings) {
    return defined_here(d, meanings, named_only(d, meanings));
}
