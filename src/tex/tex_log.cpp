#include "tex_log.h"

#include <cctype>
#include <cstdlib>
#include <set>
#include <vector>

namespace {

// A log line as it may safely reach a terminal: control bytes and invalid
// UTF-8 (a formula's own bytes can be anything) become '?'.
std::string printable(const std::string& line) {
    std::string out;
    const auto* p = reinterpret_cast<const unsigned char*>(line.data());
    const std::size_t n = line.size();
    for (std::size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        std::size_t length = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        bool valid = length > 0 && i + length <= n && !(c >= 0xC0 && c < 0xC2) && c < 0xF5;
        for (std::size_t k = 1; valid && k < length; ++k)
            valid = (p[i + k] & 0xC0) == 0x80;
        if (!valid || (length == 1 && ((c < 32 && c != '\t') || c == 127))) {
            out += '?';
            ++i;
        } else {
            out.append(line, i, length);
            i += length;
        }
    }
    return out;
}

}  // namespace

namespace {

// The excerpt from lines given one after another by `next_line` (false at
// the end).
template <typename NextLine>
std::string excerpt(NextLine next_line) {
    const std::size_t max_lines = 8;
    std::string line;
    std::vector<std::string> lines;
    bool context_seen = false;
    while (next_line(line)) {
        if (lines.empty() && (line.empty() || line[0] != '!'))
            continue;
        lines.push_back(printable(line) + "\n");
        if (context_seen)
            break;  // the line after the context line
        context_seen = line.size() > 2 && line[0] == 'l' && line[1] == '.' &&
                       std::isdigit(static_cast<unsigned char>(line[2]));
        if (!context_seen && lines.size() >= max_lines)
            break;
    }
    // Without its context line within reach, the "!" line alone says most.
    if (!context_seen && !lines.empty())
        lines.resize(1);
    std::string out;
    for (const auto& l : lines)
        out += l;
    return out;
}

}  // namespace

std::string first_tex_error(std::istream& in) {
    return excerpt([&](std::string& line) { return static_cast<bool>(std::getline(in, line)); });
}

std::string first_tex_error(std::FILE* log) {
    char* buffer = nullptr;
    std::size_t capacity = 0;
    const std::string text = excerpt([&](std::string& line) {
        const ssize_t n = getline(&buffer, &capacity, log);
        if (n < 0)
            return false;
        line.assign(buffer, static_cast<std::size_t>(n));
        if (!line.empty() && line.back() == '\n')
            line.pop_back();
        return true;
    });
    std::free(buffer);
    return text;
}

namespace {

// Follows the page markers of one log line: "[<n>" starts shipping page n,
// the next "]" ends it (other brackets, like an overfull box's "[]", carry
// no number and no shipping).
void follow_pages(const std::string& line, std::size_t& page, bool& shipping) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        if (line[i] == '[' && i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1]))) {
            std::size_t n = 0;
            while (i + 1 < line.size() && std::isdigit(static_cast<unsigned char>(line[i + 1])) && n < 1000000)
                n = n * 10 + static_cast<std::size_t>(line[++i] - '0');
            page = n;
            shipping = true;
        } else if (line[i] == ']' && shipping) {
            shipping = false;
            ++page;  // the next page's formula is being set
        }
    }
}

}  // namespace

std::vector<std::size_t> pages_with_errors(std::FILE* log, bool* only_dropped) {
    static const std::set<std::string> dropped = {"! Undefined control sequence.\n", "! Extra \\middle.\n",
                                                  "! Extra \\right.\n"};
    std::vector<std::size_t> pages;
    if (only_dropped)
        *only_dropped = true;
    std::size_t page = 1;
    bool shipping = false;
    char* buffer = nullptr;
    std::size_t capacity = 0;
    ssize_t n;
    while ((n = getline(&buffer, &capacity, log)) >= 0) {
        const std::string line(buffer, static_cast<std::size_t>(n));
        if (!line.empty() && line[0] == '!') {
            if (pages.empty() || pages.back() != page)
                pages.push_back(page);
            if (only_dropped && !dropped.count(line))
                *only_dropped = false;
            continue;
        }
        follow_pages(line, page, shipping);
    }
    std::free(buffer);
    return pages;
}
