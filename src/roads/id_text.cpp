#include "id_text.h"

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using json = nlohmann::ordered_json;

// Reads the line's events and writes the id's value back as text. The
// library's tree would turn an integer past 64 bits, or a decimal with more
// digits than a double holds, into a rounded double; its events give each
// number as written.
struct id_writer : nlohmann::json_sax<json> {
    int depth = 0;               // of the line's own object: 1
    bool next_is_id = false;     // the top-level key just read is "id"
    int capture_depth = -1;      // the depth the id's value started at; -1: not in it
    std::vector<bool> first;     // per open container of the id: nothing written yet
    std::string text;
    std::optional<std::string> found;

    // Before a value or a key: the separator it needs. True while capturing.
    bool begin_value() {
        if (next_is_id && capture_depth < 0) {
            next_is_id = false;
            capture_depth = depth;
            text.clear();
            first.clear();
        }
        if (capture_depth < 0)
            return false;
        if (!first.empty()) {
            if (!first.back() && text.back() != ':')
                text += ',';
            first.back() = false;
        }
        return true;
    }
    void end_value() {
        if (capture_depth == depth) {
            found = text;
            capture_depth = -1;
        }
    }
    bool scalar(const std::string& written) {
        if (begin_value()) {
            text += written;
            end_value();
        }
        return true;
    }
    bool null() override { return scalar("null"); }
    bool boolean(bool val) override { return scalar(val ? "true" : "false"); }
    bool number_integer(number_integer_t val) override { return scalar(std::to_string(val)); }
    bool number_unsigned(number_unsigned_t val) override { return scalar(std::to_string(val)); }
    bool number_float(number_float_t, const string_t& s) override { return scalar(s); }
    bool string(string_t& val) override {
        return scalar(json(val).dump(-1, ' ', false, json::error_handler_t::replace));
    }
    bool binary(binary_t&) override { return true; }
    bool start_container(char open) {
        if (begin_value()) {
            text += open;
            first.push_back(true);
        }
        ++depth;
        return true;
    }
    bool end_container(char close) {
        --depth;
        if (capture_depth >= 0 && depth >= capture_depth) {
            text += close;
            first.pop_back();
            end_value();
        }
        return true;
    }
    bool start_object(std::size_t) override { return start_container('{'); }
    bool end_object() override { return end_container('}'); }
    bool start_array(std::size_t) override { return start_container('['); }
    bool end_array() override { return end_container(']'); }
    bool key(string_t& val) override {
        if (depth == 1 && capture_depth < 0) {
            next_is_id = val == "id";
            return true;
        }
        if (begin_value())
            text += json(val).dump(-1, ' ', false, json::error_handler_t::replace) + ":";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }
};

}  // namespace

std::optional<std::string> id_text(const std::string& line) {
    id_writer writer;
    if (!json::sax_parse(line, &writer))
        return std::nullopt;
    return writer.found;
}
