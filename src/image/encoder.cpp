/*
 * Chooses the GIF encoder when the job's format is GIF, otherwise PNG, and passes on colours and
 * transparency.
 */
#include "encoder.h"

#include "gif_writer.h"
#include "png_writer.h"

result<encoded_image> encode_image(const grey_bitmap& image, const job_settings& settings) {
    auto encode = settings.format == image_format::gif ? encode_gif : encode_png;
    return encode(image, settings.foreground, settings.background, settings.transparent);
}
