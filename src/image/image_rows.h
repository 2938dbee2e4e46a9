// Row pointers for the C libraries that write images, and the check that
// a bitmap's rows match its size.
#pragma once

#include <algorithm>
#include <vector>

#include "records.h"

// The rows as the libraries take them; they only read through them.
template <typename Row>
std::vector<Row> row_pointers(const grey_bitmap& image) {
    std::vector<Row> rows;
    rows.reserve(image.rows.size());
    for (const auto& row : image.rows)
        rows.push_back(const_cast<Row>(row.data()));  // the libraries only read
    return rows;
}

inline bool rows_match(const grey_bitmap& image) {
    if (image.width < 0 || image.height < 0 ||
        image.rows.size() != static_cast<std::size_t>(image.height))
        return false;
    return std::all_of(image.rows.begin(), image.rows.end(), [&](const auto& row) {
        return row.size() == static_cast<std::size_t>(image.width);
    });
}
