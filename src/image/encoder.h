// Encoding the output image in memory, in the job's format.
#pragma once

#include <string>

#include "records.h"

// An image file's bytes, and the library's warnings (text for the user).
struct encoded_image {
    std::string bytes;
    std::string warnings;
};

// The encoder of the job's format.
result<encoded_image> encode_image(const grey_bitmap& image, const job_settings& settings);
