/*
 * Runs one job end to end. run_one locates the target, then takes a warm latex, whose private
 * directory becomes the job's, or makes a private directory. It runs the latex stage, dvips, and
 * the raster stage, which uses Ghostscript sessions only for PostScript that is all dvips's own.
 * finish_job then crops, encodes and publishes. Every step's failure becomes a failed outcome
 * carrying the log's messages, and a pending interrupt is turned into an interruption.
 */
#include "job.h"

#include "crop.h"
#include "document.h"
#include "encoder.h"
#include "hidpi.h"
#include "interrupt.h"
#include "publish.h"
#include "report.h"
#include "warm_tools.h"
#include "work_directory.h"

namespace {

// A stage's failure, and the interruption that may have caused it.
failure stage_failure(failure f) {
    // A step failing because of a signal is reported as an interruption, with its message added.
    if (interrupt_signal()) {
        f.message += interrupted_message();
        f.kind = failure_kind::interrupted;
    }
    return f;
}

failure interrupted() {
    return failure{interrupted_message(), failure_kind::interrupted};
}

// The image (and its n-times image with -x) from the page's renderings.
struct rendered_job {
    downsampled_image image;
    std::optional<grey_bitmap> hidpi_image;
};

// Crops with the oversampling factor and the page's margins. When -x is given, the n-times image
// is aligned to the cropped one.
result<rendered_job> crop_page(const job_settings& settings, const page_renderings& pages) {
    const int32_t s = settings.oversampling_factor;
    result<downsampled_image> out = crop_from_passes(pages.image, pages.image_ink, pages.mark, s,
                                                     pages.margins.top, pages.margins.bottom);
    if (!out && out.error.kind == failure_kind::unexplained)
        return failure{"\nError reading '" + pages.image_name + "'\n"};  // changed under us
    if (!out)
        return out.error;
    rendered_job job{std::move(*out), std::nullopt};
    if (pages.hidpi)
        job.hidpi_image = aligned_hidpi_image(*pages.hidpi, job.image, settings.hidpi_scale, s);
    if (interrupt_signal())
        return interrupted();
    return job;
}

// Writes the encoded images under the job's names: the n-times image first,
// so that a page that finds the image finds its srcset too.
published publish_images(const job_target& target, const work_area& area,
                         const std::vector<result<encoded_image>>& encoded) {
    // Without an output file only the main image goes to standard output; the n-times image is not
    // written.
    if (!target.output_file)
        return published{publish_to_stdout(encoded[0]->bytes), {}};
    std::vector<image_file> files;
    // A second encoding exists only when an n-times image was encoded. It is published under
    // hidpi_file, staged as the work file ".hidpi.out".
    if (encoded.size() > 1)
        files.push_back({encoded[1]->bytes, *target.hidpi_file, work_file(".hidpi.out")});
    files.push_back({encoded[0]->bytes, *target.output_file, work_file(".out")});
    return publish_files(files, area.output_dir_fd, area.private_dir_fd);
}

// Encodes the images in the job's format and publishes them; the encoders'
// warnings go to the log.
step_failure deliver(const job_settings& settings, const job_target& target,
                     const work_area& area, const rendered_job& rendered, job_log& log) {
    log_progress(log, settings.format == image_format::gif ? " -> Writing gif image"
                                                           : " -> Writing png image");
    std::vector<result<encoded_image>> encoded;
    encoded.push_back(encode_image(rendered.image.image, settings));
    // The n-times image is encoded only when the main one succeeded.
    if (rendered.hidpi_image && encoded.back())
        encoded.push_back(encode_image(*rendered.hidpi_image, settings));
    std::string messages;
    bool written = true;
    // Collects warnings from successes and error text from failures. Publishing happens only when
    // every encoding succeeded.
    for (const auto& e : encoded) {
        messages += e ? e->warnings : e.error.message;
        written = written && e;
    }
    published put;
    if (written)
        put = publish_images(target, area, encoded);
    if (interrupt_signal())
        return interrupted();
    if (!put.ok)
        return failure{messages + put.message + "\nError writing image to '" +
                       (target.output_file ? *target.output_file : "stdout") + "'\n"};
    // On success the messages go to the log; on failure they lead the failure's message instead.
    log_message(log, messages);
    return std::nullopt;
}

}  // namespace

job_outcome finish_job(const job_settings& settings, const job_target& target,
                       const work_area& area, const page_renderings& pages, job_log& log) {
    result<rendered_job> rendered = crop_page(settings, pages);
    if (!rendered)
        return failed_outcome(rendered.error, log.messages);
    if (step_failure f = deliver(settings, target, area, *rendered, log))
        return failed_outcome(*f, log.messages);
    return finished_outcome(target, rendered->image, log.messages);
}

job_outcome run_one(const job_settings& settings, formula_source formula, job_log& log,
                    warm_tools* warm, bool expect_failure) {
    start_job_clock(log);
    result<job_target> target = locate_job(settings);
    if (!target)
        return failed_outcome(target.error, log.messages);
    // A warm latex's private directory becomes the job's.
    std::unique_ptr<warm_latex> spare;
    // Only a formula with text, and a format from warm_latex_format, can use a warm latex;
    // take_latex giving none falls back to a cold run.
    if (warm && formula.text) {
        const std::optional<std::string> format =
            warm_latex_format(settings, target->absolute_work_dir, log);
        if (format)
            spare = warm->take_latex(target->absolute_work_dir, target->output_dir.fd, *format,
                                     document_start(settings.preamble));
    }
    private_directory scratch;
    if (!spare) {
        if (step_failure f = make_private_directory(target->absolute_work_dir,
                                                    target->output_dir.fd, scratch))
            return failed_outcome(*f, log.messages);
    }
    // `dir` refers to `spare` or `scratch`, both of which live to the end of the function.
    const private_directory& dir = spare ? *spare->directory : scratch;
    const work_area area{target->absolute_work_dir, dir.path, target->path.work_base,
                         target->output_dir.fd, dir.fd.fd};
    step_failure stage = spare ? run_warm_latex_stage(area, settings, formula, log, *spare)
                               : run_latex_stage(area, settings, formula, log, expect_failure);
    // Ghostscript sessions run only PostScript that is all dvips's own.
    warm_tools* sessions = warm && !stage && dvips_makes_all(area) ? warm : nullptr;
    // dvips runs only after latex succeeded.
    if (!stage)
        stage = run_dvips_stage(area, log);
    if (stage)
        return failed_outcome(stage_failure(*stage), log.messages);
    result<page_renderings> pages = run_raster_stage(area, settings, log, sessions);
    if (!pages)
        return failed_outcome(stage_failure(pages.error), log.messages);
    return finish_job(settings, *target, area, *pages, log);
}
