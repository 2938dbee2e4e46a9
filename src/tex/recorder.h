// What latex's -recorder file (.fls) says it read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The names of the files latex read after \begin{document}, as recorded
// ("INPUT" lines after the first "OUTPUT" of the main .aux, which
// \begin{document} opens); all of them when the document never began. A
// last line without its line feed, cut short, is not read.
std::vector<std::string> inputs_after_document_start(std::string_view fls, std::string_view aux_name);

// The names of every file latex has read so far, as recorded, in order.
std::vector<std::string> recorded_inputs(std::string_view fls);
