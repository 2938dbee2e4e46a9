/*
 * Builds the probe requests for a batch of jobs. first_questions walks each formula with LaTeX's
 * document category codes and appends its words and contexts without duplicates, always asking for
 * the preamble state. next_questions starts from roots in the table's contexts and follows the
 * words each analysed macro reads, in the context where it runs. It asks only for words whose
 * meanings are still missing, in the contexts that lack them, and never asks for the state again.
 */
#include <set>

#include "formula_walk.h"
#include "meaning_screen.h"
#include "vetted.h"

void meaning_screen::first_questions(const std::vector<screen_job>& jobs, probe_request& request) {
    // Seeding the sets with what the request already holds means a repeat call appends only new
    // entries, in order of first appearance.
    std::set<std::string> words(request.words.begin(), request.words.end());
    std::set<context_path> contexts(request.contexts.begin(), request.contexts.end());
    for (const screen_job& job : jobs) {
        // No probed math codes exist yet, so nullptr is passed.
        const formula_walk w = walk_formula(job.formula, job.environment, latex_document_catcodes(), nullptr);
        for (const auto& [key, where] : w.words) {
            if (words.insert(key).second)
                request.words.push_back(key);
        }
        for (const context_path& c : w.contexts) {
            if (contexts.insert(c).second)
                request.contexts.push_back(c);
        }
    }
    request.run_state = true;
}

probe_request meaning_screen::next_questions(const probe_request& roots_request,
                                             const std::vector<screen_job>& jobs) const {
    probe_request next;
    next.run_state = false;
    // Roots: per job, its words where they run, unless the job is refused
    // already (then nothing more about it needs asking); and the words of
    // the token lists TeX inserts by itself, in every context.
    std::vector<std::pair<std::string, context_path>> roots;
    for (const screen_job& job : jobs) {
        const context_meanings* cm = find_context(table_, {job.environment, {}});
        if (!cm || !cm->seen || cm->failed)
            continue;
        const formula_walk w = walk_formula(job.formula, job.environment, cm->catcodes, &cm->mathcodes);
        if (!w.refusal.empty())
            continue;
        // A job with a surely unsafe word that is not vetted, and is not an allowed environment
        // end, is refused already and adds no roots.
        bool refused = false;
        for (const auto& [key, where] : w.words) {
            if (!surely_unsafe(where, key))
                continue;
            const std::string& text = meanings_of(where).at(key);
            if (!find_vetted(text) && !(text == "undefined" && w.environment_ends.count({key, where.key()}))) {
                refused = true;
                break;
            }
        }
        if (!refused)
            roots.insert(roots.end(), w.words.begin(), w.words.end());
    }
    // With no jobs, every word of roots_request is rooted in every one of its contexts.
    if (jobs.empty())
        for (const context_path& c : roots_request.contexts)
            for (const std::string& word : roots_request.words)
                roots.emplace_back(word, c);
    for (const context_path& c : roots_request.contexts)
        for (const char* list : inserted_lists)
            roots.emplace_back("!" + std::string(list), c);

    std::set<std::string> wanted;
    std::set<std::string> contexts_wanting;
    std::map<std::string, std::set<std::string>> visited;  // per context
    // The roots are pushed reversed so that they are popped in their original order.
    std::vector<std::pair<std::string, context_path>> stack(roots.rbegin(), roots.rend());
    while (!stack.empty()) {
        const auto [word, where] = stack.back();
        stack.pop_back();
        // The per-context visited set stops cycles, such as a macro that reads itself.
        if (!visited[where.key()].insert(word).second)
            continue;
        const context_meanings* cm = find_context(table_, where);
        if (!cm || cm->failed)
            continue;
        const auto& meanings = meanings_of(where);
        const auto it = meanings.find(word);
        // A word without a recorded meaning is wanted, and its context is marked as one to ask in.
        if (it == meanings.end()) {
            wanted.insert(word);
            contexts_wanting.insert(where.key());
            continue;
        }
        // Vetted and scratch words are not opened; a word already unsafe
        // needs no more questions.
        if (surely_unsafe(where, word))
            continue;
        const analysed_word& a = analysed(states_[where.key()], word);
        if (!a.macro)
            continue;
        for (const std::string& w : a.reads)
            if (!scratch_words().count(w))
                stack.emplace_back(w, where);
    }
    next.words.assign(wanted.begin(), wanted.end());
    // The contexts keep roots_request's order. A probe asks every word in each context, so all
    // wanted words are asked in every context that wants any.
    for (const context_path& c : roots_request.contexts)
        if (contexts_wanting.count(c.key()))
            next.contexts.push_back(c);
    // With nothing to ask, the request is left fully empty.
    if (next.words.empty())
        next.contexts.clear();
    return next;
}
