/*
 * Splits a latex -recorder listing into lines and keeps the names on its "INPUT " lines, either
 * all of them or only those after the main .aux file is first written.
 */
#include "recorder.h"

std::vector<std::string> inputs_after_document_start(std::string_view fls, std::string_view aux_name) {
    std::vector<std::string> before, after;
    bool begun = false;
    std::size_t start = 0;
    while (start < fls.size()) {
        const std::size_t end = fls.find('\n', start);
        if (end == std::string_view::npos)
            break;  // a line cut short by a latex that was stopped
        const std::string_view line = fls.substr(start, end - start);
        start = end + 1;
        if (line.substr(0, 6) == "INPUT ") {
            (begun ? after : before).emplace_back(line.substr(6));
        } else if (!begun && line.substr(0, 7) == "OUTPUT ") {
            const std::string_view name = line.substr(7);
            // The aux name matches exactly or as the last path component, e.g. "build/job.aux" for
            // aux_name "job.aux". Once begun, later OUTPUT lines are not examined.
            begun = name == aux_name || (name.size() > aux_name.size() &&
                                         name.substr(name.size() - aux_name.size() - 1) ==
                                             "/" + std::string(aux_name));
        }
    }
    // When the aux was never written, the inputs from before come first, so every input is
    // returned in recorded order.
    if (!begun)
        after.insert(after.begin(), before.begin(), before.end());
    return after;
}

std::vector<std::string> recorded_inputs(std::string_view fls) {
    std::vector<std::string> inputs;
    std::size_t start = 0;
    // The loop ends at the last line feed, so a trailing line without one is skipped.
    for (std::size_t end; (end = fls.find('\n', start)) != std::string_view::npos; start = end + 1) {
        const std::string_view line = fls.substr(start, end - start);
        if (line.substr(0, 6) == "INPUT ")
            inputs.emplace_back(line.substr(6));
    }
    return inputs;
}
