/*
 * Builds children's environments from our own environ by dropping the named entries and appending
 * the replacements; also reads single variables.
 */
#include "environment.h"

#include <algorithm>
#include <cstdlib>

extern char** environ;

namespace {

// The text before the first '='; an entry without one is wholly its name.
std::string env_name(const std::string& entry) {
    return entry.substr(0, entry.find('='));
}

}  // namespace

std::vector<std::string> merged_environment(const std::vector<std::string>& set,
                                            const std::vector<std::string>& unset) {
    std::vector<std::string> names = unset;
    for (const auto& e : set)
        names.push_back(env_name(e));
    std::vector<std::string> env;
    // Names in set are dropped here and appended after, so set replaces entries rather than
    // duplicating them.
    for (char** p = environ; p && *p; ++p) {
        std::string entry(*p);
        const std::string name = env_name(entry);
        if (std::find(names.begin(), names.end(), name) == names.end())
            env.push_back(std::move(entry));
    }
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (!value)
        return std::nullopt;
    return std::string(value);
}
