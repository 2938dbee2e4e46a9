/*
 * Takes an -o name apart into directory, base and extension, and derives from it the n-times
 * image's name and its percent-encoded srcset candidate. locate_job runs these steps in order:
 * split the name, check that a file name remains, then check the directory, resolve its absolute
 * path and open it. The open descriptor is held in the job_target for the job's later work.
 */
#include "output_names.h"

#include "work_directory.h"

output_path split_output_path(const std::string& name) {
    output_path p;
    std::string rest = name;
    std::size_t slash = name.rfind('/');
    if (slash == std::string::npos) {
        p.work_dir = ".";
    } else {
        // An empty directory part means the name began with "/": the root.
        p.work_dir = slash == 0 ? "/" : name.substr(0, slash);
        rest = name.substr(slash + 1);
    }
    // Only the last component's last dot counts. For "out/a.b.png" the base is "a.b" and the
    // extension is "png". For "a." the extension is present but empty.
    std::size_t dot = rest.rfind('.');
    if (dot == std::string::npos) {
        p.work_base = rest;
    } else {
        p.work_base = rest.substr(0, dot);
        p.extension = rest.substr(dot + 1);
    }
    return p;
}

std::string output_file_name(const output_path& path) {
    // An empty extension that is present keeps its dot, so "a." comes back as "a.".
    return path.extension ? path.work_base + "." + *path.extension : path.work_base;
}

std::string hidpi_name(const std::string& output_name, int32_t n) {
    const std::size_t slash = output_name.rfind('/');
    const std::size_t dot = output_name.rfind('.');
    // A dot in the directory part is not an extension: "v1.2/eq" becomes "v1.2/eq@2x", with the
    // tag added at the end.
    const bool has_extension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash);
    std::string name = output_name;
    name.insert(has_extension ? dot : name.size(), "@" + std::to_string(n) + "x");
    return name;
}

std::string percent_encoded(const std::string& text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // Bytes of 128 and above pass unchanged. A space becomes "%20".
        if (c <= ' ' || c == 127 || c == ',' || c == '"' || c == '\'' || c == '<' || c == '>' ||
            c == '&' || c == '%') {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += ch;
        }
    }
    return out;
}

result<job_target> locate_job(const job_settings& settings) {
    job_target target;
    target.path.work_dir = ".";
    target.path.work_base = "noname";
    if (settings.output_name) {
        target.path = split_output_path(*settings.output_name);
        target.output_file = output_file_name(target.path);
        // "dir/" leaves an empty base and no extension, so it fails here. ".png" passes, as the
        // file name ".png".
        if (target.output_file->empty())
            return failure{"\nNo file name in output name '" + *settings.output_name + "'\n"};
        if (settings.hidpi_scale > 1) {
            target.hidpi_name = hidpi_name(*settings.output_name, settings.hidpi_scale);
            target.hidpi_file = output_file_name(split_output_path(*target.hidpi_name));
            target.srcset =
                percent_encoded(*target.hidpi_name) + " " + std::to_string(settings.hidpi_scale) + "x";
        }
    }
    const std::string& dir = target.path.work_dir;
    if (!usable_directory(dir))
        return failure{"\nCannot change to directory '" + dir + "'\n"};
    std::optional<std::string> absolute = absolute_path(dir);
    if (!absolute)
        return failure{"\nCannot find the path of directory '" + dir + "'\n"};
    target.absolute_work_dir = *absolute;
    // The directory is opened only after it has passed the usability check and its absolute path
    // is known.
    target.output_dir = open_directory(dir);
    if (!target.output_dir)
        return failure{"\nCannot change to directory '" + dir + "'\n"};
    return target;
}
