/*
 * Keeps the TFM bytes and parsed metrics of fonts for the whole process, in one store guarded by a
 * mutex. find_font_files must run for a font before metrics_of_font can answer for it. It records
 * unmapped fonts as unusable, asks one child process for the paths of the rest, and reads each TFM
 * file found. metrics_of_font then parses a font's bytes once per name and scaled size, and caches
 * failures as null too.
 */
#include "font_files.h"

#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "environment.h"
#include "process.h"
#include "tool_invocations.h"
#include "work_directory.h"

namespace {

struct font_store {
    std::mutex lock;
    std::map<std::string, std::optional<std::string>> files;  // a TFM file's bytes; none: not usable
    std::map<std::pair<std::string, int32_t>, std::unique_ptr<font_metrics>> metrics;  // null: not usable
};

font_store& store() {
    static font_store s;
    return s;
}

}  // namespace

void find_font_files(const work_area& area, const std::vector<std::string>& fonts,
                     const std::unordered_set<std::string>& mapped) {
    font_store& s = store();
    std::vector<std::string> wanted;
    {
        std::lock_guard<std::mutex> hold(s.lock);
        for (const std::string& font : fonts) {
            if (s.files.count(font))
                continue;
            if (mapped.count(font))
                wanted.push_back(font);
            else
                s.files[font] = std::nullopt;
        }
    }
    if (wanted.empty())
        return;
    const child_result found =
        run_child(font_metrics_lookup_invocation(area, environment_value("TEXINPUTS"), wanted));
    // Each file found on a line of its own, in the order asked for; the
    // exit status counts those not found.
    std::map<std::string, std::string> paths;  // by file name
    // Any other outcome leaves `paths` empty, so every wanted font is stored as unusable and never
    // looked up again.
    if (found.outcome == child_outcome::exited) {
        std::size_t start = 0;
        while (start < found.captured.size()) {
            std::size_t end = found.captured.find('\n', start);
            if (end == std::string::npos)
                end = found.captured.size();
            const std::string path = found.captured.substr(start, end - start);
            start = end + 1;
            const std::size_t slash = path.rfind('/');
            // Only absolute paths are kept, keyed by their last component; for example,
            // "/fonts/tfm/cmr10.tfm" is keyed "cmr10.tfm".
            if (!path.empty() && path[0] == '/' && slash != std::string::npos)
                paths[path.substr(slash + 1)] = path;
        }
    }
    std::map<std::string, std::optional<std::string>> read;
    // A font for which an .ofm file was also found is stored as unusable.
    for (const std::string& font : wanted) {
        const auto tfm = paths.find(font + ".tfm");
        // A relative path would be the private directory's: nothing of ours.
        read[font] = paths.count(font + ".ofm") || tfm == paths.end() ? std::nullopt : read_installation_file(tfm->second);
    }
    // The lock was released while the child ran, so another thread may have stored a font
    // meanwhile; emplace keeps the entry already there.
    std::lock_guard<std::mutex> hold(s.lock);
    for (auto& [font, bytes] : read)
        s.files.emplace(font, std::move(bytes));
}

const font_metrics* metrics_of_font(const dvi_font& font) {
    font_store& s = store();
    std::lock_guard<std::mutex> hold(s.lock);
    const auto key = std::make_pair(font.name, font.scaled_size);
    if (const auto known = s.metrics.find(key); known != s.metrics.end())
        return known->second.get();
    const auto file = s.files.find(font.name);
    // This null is not cached, so a call after find_font_files can still succeed.
    if (file == s.files.end())
        return nullptr;  // not looked up yet
    // The entry exists before parsing, so a failed parse stays cached as null and is not tried
    // again.
    std::unique_ptr<font_metrics>& made = s.metrics[key];
    if (file->second) {
        if (std::optional<font_metrics> m = read_tfm_metrics(*file->second, font.scaled_size))
            made = std::make_unique<font_metrics>(*m);
    }
    return made.get();
}
