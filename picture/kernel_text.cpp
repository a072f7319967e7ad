/*
 * Turns kernel text into a 1-channel image and back, and checks and scales kernels. parse collects
 * all rows as doubles and builds the image only when the whole text is good. It does not look at
 * odd sides or the sum, so normalise must follow before the kernel is used as a blur. On failure
 * both return false with a message and leave the caller's kernel unchanged.
 */
#include "picture/kernel_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iomanip>
#include <limits>
#include <sstream>
#include <vector>

#include "deblur/pipeline.h"

namespace kernel_text {
namespace {

constexpr int kMaxSide = blur_limits::kMaxSide;

std::string tooLarge() {
    return "kernel larger than " + std::to_string(kMaxSide) + " x " + std::to_string(kMaxSide);
}

// Splits one line into fields at spaces, tabs and commas.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> fields;
    std::string current;
    for (const char ch : line) {
        // getline cuts only at '\n', so lines ending in CR LF still carry the '\r' here. Empty
        // fields are dropped: "1, 2" and "1,,2" both give two.
        if (ch == ' ' || ch == '\t' || ch == ',' || ch == '\r') {
            if (!current.empty()) fields.push_back(current);
            current.clear();
        } else {
            current += ch;
        }
    }
    if (!current.empty()) fields.push_back(current);
    return fields;
}

// A finite number that fits a float; "nan", "inf" and 1e39 are not.
bool parseNumber(const std::string& field, double& value) {
    const char* begin = field.c_str();
    char* end = nullptr;
    // strtod sets errno on a range error but does not clear it on success; an old ERANGE would
    // reject a good number.
    errno = 0;
    value = std::strtod(begin, &end);
    // The *end test refuses trailing characters, as in "1.5x".
    return end != begin && *end == '\0' && errno != ERANGE && std::isfinite(value) &&
           std::fabs(value) <= double(std::numeric_limits<float>::max());
}

}  // namespace

bool parse(const std::string& text, Image& kernel, std::string& error) {
    std::vector<std::vector<double>> rows;
    std::istringstream lines(text);
    std::string line;
    int lineNumber = 0;
    while (std::getline(lines, line)) {
        // Counted before blank lines are skipped, so messages give the line's place in the text.
        ++lineNumber;
        const std::vector<std::string> fields = splitFields(line);
        if (fields.empty()) continue;
        std::vector<double> row;
        for (const std::string& field : fields) {
            double value = 0.0;
            if (!parseNumber(field, value)) {
                error = "line " + std::to_string(lineNumber) + ": '" + field + "' is not a number";
                return false;
            }
            row.push_back(value);
        }
        if (!rows.empty() && row.size() != rows.front().size()) {
            error = "line " + std::to_string(lineNumber) + " has " + std::to_string(row.size()) +
                    " numbers, the first row " + std::to_string(rows.front().size());
            return false;
        }
        rows.push_back(std::move(row));
        // Tested after each row, so a long text stops at the first row over the limit. rows.back()
        // is used because row has been moved from.
        if (rows.size() > size_t(kMaxSide) || rows.back().size() > size_t(kMaxSide)) {
            error = tooLarge();
            return false;
        }
    }
    if (rows.empty()) {
        error = "no kernel rows";
        return false;
    }
    const int height = int(rows.size());
    const int width = int(rows.front().size());
    Image out(height, width, 1);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) out.at(x, y) = float(rows[y][x]);
    }
    kernel = std::move(out);
    return true;
}

std::string format(const Image& kernel) {
    std::ostringstream text;
    // That is 9 digits: 0.1f is written as 0.100000001.
    text << std::setprecision(std::numeric_limits<float>::max_digits10);
    for (int y = 0; y < kernel.height; ++y) {
        for (int x = 0; x < kernel.width; ++x) {
            if (x > 0) text << ' ';
            text << kernel.at(x, y);
        }
        text << '\n';
    }
    return text.str();
}

bool normalise(Image& kernel, std::string& error) {
    if (kernel.channels != 1 || kernel.width < 1 || kernel.height < 1 || !kernel.data) {
        error = "empty kernel";
        return false;
    }
    // An odd side has a middle sample, such as index 2 of 5; an even side has none.
    if (kernel.width % 2 == 0 || kernel.height % 2 == 0) {
        error = "kernel sides must be odd, got " + std::to_string(kernel.height) + " x " +
                std::to_string(kernel.width) + " (height x width)";
        return false;
    }
    if (kernel.width > kMaxSide || kernel.height > kMaxSide) {
        error = tooLarge();
        return false;
    }
    double sum = 0.0;
    for (int64_t i = 0; i < kernel.sampleCount(); ++i) {
        if (!std::isfinite(kernel.data[i])) {
            error = "kernel has a sample that is not a finite number";
            return false;
        }
        sum += kernel.data[i];
    }
    // Negative samples are accepted while the total stays positive: -1, 4, 1 sums to 4 and becomes
    // -0.25, 1, 0.25. A negative sum would flip every sign, and zero cannot be divided by.
    if (!(sum > 0.0)) {
        std::ostringstream reason;
        reason << "kernel sum is " << sum << ", it must be positive";
        error = reason.str();
        return false;
    }
    // The first write to the kernel, after every check has passed.
    for (int64_t i = 0; i < kernel.sampleCount(); ++i) kernel.data[i] = float(kernel.data[i] / sum);
    return true;
}

}  // namespace kernel_text
