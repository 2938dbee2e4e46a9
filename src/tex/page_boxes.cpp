#include "page_boxes.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <map>

#include "dvi_file.h"

namespace {

bool in_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// Reads a DVI file's bytes in order; every read past the end fails.
struct dvi_reader {
    const std::string& bytes;
    std::size_t at = 0;
    bool bad = false;

    bool has(std::size_t n) const { return !bad && bytes.size() - at >= n; }
    uint32_t unsigned_value(std::size_t n) {
        if (!has(n)) {
            bad = true;
            return 0;
        }
        uint32_t v = 0;
        for (std::size_t i = 0; i < n; ++i)
            v = v << 8 | static_cast<uint8_t>(bytes[at++]);
        return v;
    }
    int32_t signed_value(std::size_t n) {
        const uint32_t v = unsigned_value(n);
        if (n == 4)
            return static_cast<int32_t>(v);
        const uint32_t sign = 1u << (8 * n - 1);
        return static_cast<int32_t>(v & sign ? static_cast<int64_t>(v) - (int64_t{sign} << 1) : v);
    }
    void skip(std::size_t n) {
        if (!has(n))
            bad = true;
        else
            at += n;
    }
    std::string text(std::size_t n) {
        if (!has(n)) {
            bad = true;
            return {};
        }
        std::string s = bytes.substr(at, n);
        at += n;
        return s;
    }
};

// A font definition's name when it is a plain one: no directory, and a
// word that a lookup reads as a name and nothing else.
std::optional<std::string> plain_font_name(dvi_reader& in, int op, int32_t& scaled_size) {
    in.unsigned_value(static_cast<std::size_t>(op - 242));  // k
    in.unsigned_value(4);                                   // checksum
    scaled_size = in.signed_value(4);
    in.unsigned_value(4);  // design size
    const std::size_t area = in.unsigned_value(1), length = in.unsigned_value(1);
    const std::string name = in.text(area + length);
    if (in.bad || area != 0 || name.empty() || name[0] == '-')
        return std::nullopt;
    for (char c : name)
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.'))
            return std::nullopt;
    return name;
}

// A TeX dimension in points, as "<decimal>pt".
std::optional<double> points(const std::string& text) {
    if (text.size() < 3 || text.compare(text.size() - 2, 2, "pt") != 0)
        return std::nullopt;
    const std::string number = text.substr(0, text.size() - 2);
    if (number.find_first_not_of("0123456789.") != std::string::npos)
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(number.c_str(), &end);
    return end && *end == '\0' && !number.empty() ? std::optional<double>(v) : std::nullopt;
}

// Whether dvips's box of the page is its marks' box with this special on
// it: one of its own plain specials, and a paper size taller than wide
// (on a wider paper dvips may turn the page, and gives the paper's box).
bool box_keeps(const std::string& special) {
    if (!dvips_own_special(special))
        return false;
    static const char paper[] = "papersize=";
    if (special.compare(0, sizeof paper - 1, paper) != 0)
        return true;
    const std::string sizes = special.substr(sizeof paper - 1);
    const std::size_t comma = sizes.find(',');
    if (comma == std::string::npos)
        return false;
    const std::optional<double> width = points(sizes.substr(0, comma)), height = points(sizes.substr(comma + 1));
    return width && height && *width < *height;
}

// The DVI positions of one page, its registers and their stack.
struct position {
    int64_t h = 0, v = 0, w = 0, x = 0, y = 0, z = 0;
};

// The marks' extent, in the DVI file's units, v growing downwards.
struct extent {
    int64_t left = 1000000000, top = 1000000000, right = -1000000000, bottom = -1000000000;
    void take(int64_t l, int64_t t, int64_t r, int64_t b) {
        left = std::min(left, l);
        top = std::min(top, t);
        right = std::max(right, r);
        bottom = std::max(bottom, b);
    }
};

// From the marks' extent to dvips's %%BoundingBox, in its arithmetic: one
// inch of offset, one big point of margin, a letter page's height to turn
// the box upright, rounded to big points.
std::optional<bounding_box> points_box(const extent& e, int32_t num, int32_t den, int32_t mag) {
    if (!in_int32(e.left) || !in_int32(e.top) || !in_int32(e.right) || !in_int32(e.bottom))
        return std::nullopt;
    const double conv = 72.0 * static_cast<double>(num) / static_cast<double>(den) * static_cast<double>(mag) /
                        254000000.0;
    const double off = 72.0 / conv, margin = 1.0 / conv, vsize = 792.0 / conv;
    const double top_up = vsize - 2 * off - static_cast<double>(e.top);
    const double bottom_up = vsize - 2 * off - static_cast<double>(e.bottom);
    if (!(std::fabs(top_up) < 2e9) || !(std::fabs(bottom_up) < 2e9))
        return std::nullopt;
    const int32_t top = static_cast<int32_t>(top_up), bottom = static_cast<int32_t>(bottom_up);
    const double left = static_cast<int32_t>(e.left), right = static_cast<int32_t>(e.right);
    const double box[4] = {std::floor((left + off - margin) * conv + 0.5),
                           std::floor((top + off + margin) * conv + 0.5),
                           std::floor((right + off + margin) * conv + 0.5),
                           std::floor((bottom + off - margin) * conv + 0.5)};
    for (double b : box)
        if (!(std::fabs(b) < 2e9))
            return std::nullopt;
    bounding_box out{static_cast<int32_t>(box[0]), static_cast<int32_t>(box[3]), static_cast<int32_t>(box[2]),
                     static_cast<int32_t>(box[1])};
    if (out.llx >= out.urx || out.ury <= out.lly)
        out = {72, 72, 72, 72};  // no marks
    return out;
}

// What a page's reading says: go on, stop there (every page wanted read),
// or the file is not one to go on with.
enum class page_read { next, enough, bad };

// Walks the file from its preamble, calling `page` at each bop with the
// reader just past it, `font` at each definition. False when the file is
// not one to go on with.
template <typename Page, typename Font>
bool walk(dvi_reader& in, int32_t& num, int32_t& den, int32_t& mag, Page page, Font font) {
    if (in.unsigned_value(1) != 247 || in.unsigned_value(1) != 2)
        return false;
    num = in.signed_value(4);
    den = in.signed_value(4);
    mag = in.signed_value(4);
    in.skip(in.unsigned_value(1));
    if (in.bad || num <= 0 || den <= 0 || mag <= 0)
        return false;
    while (!in.bad && in.has(1)) {
        const int op = static_cast<int>(in.unsigned_value(1));
        if (op == 139) {  // bop
            const page_read r = page();
            if (r != page_read::next)
                return r == page_read::enough;
        } else if (op >= 243 && op <= 246) {
            if (!font(op))
                return false;
        } else if (op == 248) {
            return true;  // post: the fonts again, nothing more we need
        } else if (op != 138) {
            return false;  // between pages, only nop
        }
    }
    return false;
}

}  // namespace

std::optional<std::vector<std::string>> dvi_font_names(const std::string& dvi) {
    std::vector<std::string> names;
    dvi_reader in{dvi};
    int32_t num = 0, den = 0, mag = 0;
    const auto font = [&](int op) {
        int32_t size = 0;
        std::optional<std::string> name = plain_font_name(in, op, size);
        if (!name)
            return false;
        for (const std::string& n : names)
            if (n == *name)
                return true;
        names.push_back(*name);
        return true;
    };
    // A page: its commands skipped, its font definitions read.
    const auto page = [&]() {
        in.skip(44);
        while (!in.bad && in.has(1)) {
            const int op = static_cast<int>(in.unsigned_value(1));
            if (op == 140)
                return page_read::next;
            if (op >= 243 && op <= 246) {
                if (!font(op))
                    return page_read::bad;
            } else if (op >= 239 && op <= 242) {
                in.skip(in.unsigned_value(static_cast<std::size_t>(op - 238)));
            } else {
                const int n = op == 139 ? -1 : dvi_parameter_bytes(op);  // no bop inside a page
                if (n < 0)
                    return page_read::bad;
                in.skip(static_cast<std::size_t>(n));
            }
        }
        return page_read::bad;
    };
    if (!walk(in, num, den, mag, page, font))
        return std::nullopt;
    return names;
}

std::optional<std::vector<dvi_page_box>> dvi_page_boxes(const std::string& dvi, const font_metrics_of& metrics,
                                                       std::size_t most) {
    std::vector<dvi_page_box> pages;
    std::map<uint32_t, dvi_font> fonts;
    std::map<uint32_t, const font_metrics*> resolved;
    dvi_reader in{dvi};
    int32_t num = 0, den = 0, mag = 0;
    const auto font = [&](int op) {
        const std::size_t k_at = in.at;
        const uint32_t k = in.unsigned_value(static_cast<std::size_t>(op - 242));
        in.at = k_at;
        int32_t size = 0;
        std::optional<std::string> name = plain_font_name(in, op, size);
        if (!name)
            return false;
        fonts[k] = {*name, size};
        resolved.erase(k);
        return true;
    };
    // A page's box as dvips -E works it out: every character's box from
    // its font's metrics, every rule's, at the positions the DVI file gives.
    const auto page = [&]() {
        if (pages.size() == most)
            return page_read::enough;
        const long count0 = in.signed_value(4);
        in.skip(40);
        position p;
        std::vector<position> stack;
        extent e;
        const font_metrics* current = nullptr;
        while (!in.bad && in.has(1)) {
            const int op = static_cast<int>(in.unsigned_value(1));
            if (op <= 128 || op == 133) {  // set_char, set1, put1
                const uint32_t c = op <= 127 ? static_cast<uint32_t>(op) : in.unsigned_value(1);
                if (!current || !current->chars[c].exists)
                    return page_read::bad;
                const char_metrics& m = current->chars[c];
                e.take(p.h + m.llx, p.v - m.ury, p.h + m.urx, p.v - m.lly);
                if (op != 133)
                    p.h += m.width;
            } else if (op == 132 || op == 137) {  // set_rule, put_rule
                const int64_t height = in.signed_value(4), width = in.signed_value(4);
                // dvips moves past a rule only where it draws one.
                if (width > 0 && height > 0) {
                    e.take(p.h, p.v - height, p.h + width, p.v);
                    if (op == 132)
                        p.h += width;
                }
            } else if (op == 138) {
            } else if (op == 140) {  // eop
                const std::optional<bounding_box> box = points_box(e, num, den, mag);
                if (!box)
                    return page_read::bad;
                pages.push_back({count0, *box});
                return page_read::next;
            } else if (op == 141) {
                stack.push_back(p);
            } else if (op == 142) {
                if (stack.empty())
                    return page_read::bad;
                p = stack.back();
                stack.pop_back();
            } else if (op >= 143 && op <= 146) {
                p.h += in.signed_value(static_cast<std::size_t>(op - 142));
            } else if (op >= 147 && op <= 156) {  // w0..w4, x0..x4: by a register, set first
                int64_t& reg = op < 152 ? p.w : p.x;
                const int first = op < 152 ? 147 : 152;
                if (op > first)
                    reg = in.signed_value(static_cast<std::size_t>(op - first));
                p.h += reg;
            } else if (op >= 157 && op <= 160) {
                p.v += in.signed_value(static_cast<std::size_t>(op - 156));
            } else if (op >= 161 && op <= 170) {  // y0..y4, z0..z4
                int64_t& reg = op < 166 ? p.y : p.z;
                const int first = op < 166 ? 161 : 166;
                if (op > first)
                    reg = in.signed_value(static_cast<std::size_t>(op - first));
                p.v += reg;
            } else if (op >= 171 && op <= 238) {  // fnt_num, fnt1..4
                const uint32_t k = op <= 234 ? static_cast<uint32_t>(op - 171)
                                             : in.unsigned_value(static_cast<std::size_t>(op - 234));
                // Each font's metrics asked for once a file.
                const auto known = resolved.find(k);
                if (known != resolved.end()) {
                    current = known->second;
                } else {
                    const auto f = fonts.find(k);
                    current = f == fonts.end() ? nullptr : metrics(f->second);
                    resolved.emplace(k, current);
                }
                if (!current)
                    return page_read::bad;
            } else if (op >= 239 && op <= 242) {
                const std::size_t n = in.unsigned_value(static_cast<std::size_t>(op - 238));
                if (!box_keeps(in.text(n)))
                    return page_read::bad;
            } else if (op >= 243 && op <= 246) {
                if (!font(op))
                    return page_read::bad;
            } else {
                return page_read::bad;  // set2..4, put2..4: not in a TFM font; or no command
            }
            if (!in_int32(p.h) || !in_int32(p.v))
                return page_read::bad;
        }
        return page_read::bad;
    };
    if (!walk(in, num, den, mag, page, font))
        return std::nullopt;
    return pages;
}
