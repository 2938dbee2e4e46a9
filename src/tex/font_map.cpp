#include "font_map.h"

std::string resident_font_map(const std::string& map) {
    std::string out;
    std::size_t start = 0;
    while (start < map.size()) {
        std::size_t end = map.find('\n', start);
        if (end == std::string::npos)
            end = map.size();
        const std::string line = map.substr(start, end - start);
        start = end + 1;
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos || std::string("%*#;").find(line[first]) != std::string::npos) {
            out += line + "\n";
            continue;
        }
        // Words, a quoted one whole; a word that starts with '<' names a
        // font or encoding file, which may also follow a lone "<", "<<" or "<[".
        std::string kept;
        bool file_follows = false;
        for (std::size_t i = first; i < line.size();) {
            if (line[i] == ' ' || line[i] == '\t' || line[i] == '\r') {
                ++i;
                continue;
            }
            std::size_t stop = line[i] == '"' ? line.find('"', i + 1) : line.find_first_of(" \t\r", i);
            stop = stop == std::string::npos ? line.size() : stop + (line[i] == '"' ? 1 : 0);
            const std::string word = line.substr(i, stop - i);
            i = stop;
            if (file_follows) {
                file_follows = false;
                continue;
            }
            if (word[0] == '<') {
                file_follows = word == "<" || word == "<<" || word == "<[";
                continue;
            }
            kept += (kept.empty() ? "" : " ") + word;
        }
        out += kept + "\n";
    }
    return out;
}

std::unordered_set<std::string> mapped_font_names(const std::string& map) {
    std::unordered_set<std::string> names;
    std::size_t start = 0;
    while (start < map.size()) {
        std::size_t end = map.find('\n', start);
        if (end == std::string::npos)
            end = map.size();
        // dvips takes a line that starts with a printable character other
        // than a comment's, and its first word, unless that is a quoted
        // instruction or a file.
        const char first = map[start];
        if (static_cast<signed char>(first) > ' ' && std::string("*#;%\"<").find(first) == std::string::npos) {
            const std::size_t stop = map.find_first_of(" \t\r\n", start);
            names.insert(map.substr(start, (stop == std::string::npos || stop > end ? end : stop) - start));
        }
        start = end + 1;
    }
    return names;
}
