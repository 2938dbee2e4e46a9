// The check that a formula read only files below the output directory.
#pragma once

#include "failure.h"
#include "work_area.h"

// latex may read the output directory, but a link there may lead anywhere:
// every file the document's body read through the private or the output
// directory must, links resolved, be a regular file below the output
// directory. (What the preamble reads, and files of the TeX installation
// and of the caller's own TEXINPUTS, are the caller's choice.) Removes the
// recorder's file; a failure names the file.
step_failure check_formula_reads(const work_area& area);
