/*
 * Keeps a few idle Ghostscript processes and lends them to jobs. Each one is keyed by its output
 * directory's device and inode and by its resolution. render takes a matching session, or starts a
 * new one. It moves the job's PostScript into the session's directory as job.ps, writes the line
 * `code` makes, and waits for one answer line. That line is "@@", the nonce, a space and the
 * session's total rendering count. The numbered PNGs are then moved back under the job's names. A
 * session goes back to the pool only after a complete, expected answer; otherwise it is destroyed
 * with its unique_ptr.
 */
#include "gs_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "dvi_file.h"
#include "interrupt.h"
#include "publish.h"
#include "tool_invocations.h"
#include "warm_latex.h"

namespace {

// Idle Ghostscript sessions kept (one per worker, and one for -x).
constexpr std::size_t idle_sessions = 3;
// A session's processor time over all its jobs, each of which still gets a
// program's own limit.
constexpr int session_processor_budget = 600;

using clock = std::chrono::steady_clock;

// Gives 16 lowercase hex digits from 8 bytes of getrandom; a short or failed read gives "", and
// render then declines the session.
std::string random_nonce() {
    unsigned char bytes[8] = {};
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes))
        return "";
    static const char hex[] = "0123456789abcdef";
    std::string nonce;
    for (unsigned char b : bytes) {
        // High nibble first, then low: a byte 0xa5 becomes "a5".
        nonce += hex[b >> 4];
        nonce += hex[b & 15];
    }
    return nonce;
}

}  // namespace

// A Ghostscript session: its own private directory, where its renderings
// are numbered across its jobs.
struct gs_sessions::session {
    // take_session matches a session only when device, inode and resolution all equal the job's.
    dev_t device = 0;
    ino_t inode = 0;
    int32_t resolution = 0;
    fd_owner output_dir;  // held for the directory's removal, which outlives the job's hold
    std::unique_ptr<private_directory> directory;
    std::unique_ptr<running_child> gs;
    // The PNGs made over all jobs so far; the next job's first is r-(renderings+1).png.
    long renderings = 0;
};
gs_sessions::gs_sessions() = default;
gs_sessions::~gs_sessions() = default;

// Takes the first match out of the pool under the lock; a match whose process has ended is
// dropped, and a new session is started. Returns nullptr if fstat, the dup, the directory or the
// start fails.
std::unique_ptr<gs_sessions::session> gs_sessions::take_session(const work_area& area, int32_t r) {
    struct stat st;
    if (fstat(area.output_dir_fd, &st) != 0)
        return nullptr;
    {
        std::lock_guard<std::mutex> hold(lock_);
        for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
            if ((*it)->device == st.st_dev && (*it)->inode == st.st_ino && (*it)->resolution == r) {
                std::unique_ptr<session> s = std::move(*it);
                sessions_.erase(it);
                if (!s->gs->ended())
                    return s;
                break;
            }
        }
    }
    auto s = std::make_unique<session>();
    s->device = st.st_dev;
    s->inode = st.st_ino;
    s->resolution = r;
    s->output_dir = fd_owner(fcntl(area.output_dir_fd, F_DUPFD_CLOEXEC, 0));
    s->directory = std::make_unique<private_directory>();
    if (!s->output_dir ||
        make_private_directory(area.absolute_work_dir, s->output_dir.fd, *s->directory))
        return nullptr;
    // The session's own directory stands as the private directory, with an empty work base.
    const work_area own{area.absolute_work_dir, s->directory->path, "", s->output_dir.fd,
                        s->directory->fd.fd};
    child_spec spec = gs_session_invocation(own, r);
    spec.processor_budget_seconds = session_processor_budget;
    s->gs = std::make_unique<running_child>(spec, true);
    if (!s->gs->started())
        return nullptr;
    return s;
}

// The most recently returned session goes to the front; past three idle, the back one is
// destroyed.
void gs_sessions::give_back(std::unique_ptr<session> s) {
    std::lock_guard<std::mutex> hold(lock_);
    sessions_.insert(sessions_.begin(), std::move(s));
    if (sessions_.size() > idle_sessions)
        sessions_.pop_back();
}

result<bool> gs_sessions::render(const work_area& area, int32_t r,
                                const std::function<std::string(const std::string&)>& code,
                                const std::vector<std::string>& names, const job_log& log) {
    // A budget of zero or less, like a missing nonce, sends the job to a cold run.
    const int seconds = warm_step_seconds(log);
    const std::string nonce = random_nonce();
    if (seconds <= 0 || nonce.empty())
        return false;
    std::unique_ptr<session> s = take_session(area, r);
    if (!s || !s->gs->allow_processor_seconds(seconds))
        return false;
    const int session_fd = s->directory->fd.fd;
    const std::string ps = work_file(".ps");
    // The PostScript is moved back after the wait, whatever the answer was.
    if (renameat(area.private_dir_fd, ps.c_str(), session_fd, "job.ps") != 0)
        return false;
    // The answer, and nothing else: any other word (a warning, an error) is
    // for a cold run to say.
    const std::string expected = "@@" + nonce + " ";
    std::string said;
    bool answered = write_all(s->gs->input(), code(gs_session_answer(nonce)) + "\n");
    const auto until = clock::now() + std::chrono::seconds(seconds);
    // Reads until a newline, the deadline, an interrupt, end of output or a mismatch. Each poll
    // waits at most 1000 ms, so the interrupt is checked about once a second.
    while (answered && (said.empty() || said.back() != '\n')) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - clock::now()).count();
        if (left <= 0 || interrupt_signal()) {
            answered = false;
            break;
        }
        pollfd p{s->gs->output(), POLLIN, 0};
        const int ready = poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000)));
        if (ready <= 0) {
            // A timeout or EINTR keeps waiting; any other poll error stops.
            answered = ready == 0 || errno == EINTR;
            continue;
        }
        char buffer[256];
        const ssize_t n = read(p.fd, buffer, sizeof buffer);
        if (n <= 0) {
            answered = false;  // it ended
            break;
        }
        said.append(buffer, static_cast<std::size_t>(n));
        const std::size_t head = std::min(said.size(), expected.size());
        // Each chunk must keep what has been said so far a prefix of, or an extension of,
        // `expected`, and the whole answer under 64 bytes. With a 16-digit nonce, `expected` is 19
        // characters.
        answered = said.size() < 64 && said.compare(0, head, expected, 0, head) == 0;
    }
    renameat(session_fd, "job.ps", area.private_dir_fd, ps.c_str());
    if (interrupt_signal())
        return failure{{}, failure_kind::interrupted};
    long count = -1;
    // From "@@<nonce> 7\n" the digits are "7". Fewer than 12 digits keeps stol within a long.
    if (answered && said.size() > expected.size() + 1) {
        const std::string digits = said.substr(expected.size(), said.size() - expected.size() - 1);
        if (digits.size() < 12 && digits.find_first_not_of("0123456789") == std::string::npos)
            count = std::stol(digits);
    }
    // With 5 earlier renderings and 2 names, the count must be 7, and the files are r-6.png and
    // r-7.png.
    if (count != s->renderings + static_cast<long>(names.size()))
        return false;  // the session goes with s
    for (std::size_t i = 0; i < names.size(); ++i) {
        const std::string made = "r-" + std::to_string(s->renderings + 1 + static_cast<long>(i)) + ".png";
        if (renameat(session_fd, made.c_str(), area.private_dir_fd, names[i].c_str()) != 0)
            return false;
    }
    s->renderings = count;
    give_back(std::move(s));
    return true;
}

bool dvips_makes_all(const work_area& area) {
    // What latex leaves, and nothing a formula wrote beside it (a header or
    // a font of its own, which dvips would look for here first).
    const char* const expected[] = {".tex", ".dvi", ".log", ".aux"};
    // The directory is opened anew because fdopendir takes its descriptor and closedir closes it;
    // private_dir_fd stays open.
    fd_owner dir(openat(area.private_dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* listing = dir ? fdopendir(dir.fd) : nullptr;
    if (!listing)
        return false;
    dir.fd = -1;  // the listing owns it
    bool only_ours = true;
    while (dirent* e = readdir(listing)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..")
            continue;
        // Every entry other than "." and ".." must be one of the four work files.
        only_ours = only_ours && std::any_of(std::begin(expected), std::end(expected),
                                             [&](const char* suffix) { return name == work_file(suffix); });
    }
    closedir(listing);
    if (!only_ours)
        return false;
    const std::optional<dvi_summary> dvi =
        read_dvi_summary(read_file_in(area.private_dir_fd, work_file(".dvi")));
    return dvi && dvips_own_specials(dvi->specials);
}
