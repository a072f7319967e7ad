#include "imgproc/image.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

namespace {

std::atomic<int64_t> failThreshold{0};

constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23, keeps a / b finite where b is 0

template <typename Op>
Image elementwise(const Image& a, Op op) {
    Image r(a.height, a.width, a.channels);
    const int64_t n = a.sampleCount();
    for (int64_t i = 0; i < n; ++i) r.data[i] = op(i);
    return r;
}

}  // namespace

float* allocSamples(int64_t n) {
    int64_t threshold = failThreshold.load();
    if (threshold > 0 && n >= threshold && failThreshold.compare_exchange_strong(threshold, 0))
        throw std::bad_alloc();
    if (n < 0 || uint64_t(n) * sizeof(float) > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    return new float[size_t(n)];
}

void freeSamples(float* p) noexcept { delete[] p; }

void failNextAllocationAbove(int64_t minFloats) { failThreshold.store(minFloats); }

int64_t Image::bufferFloats(int height, int width, int channels) {
    if (height < 0 || width < 0 || channels < 0) throw std::bad_alloc();
    const int64_t pixels = int64_t(width) * height;
    const int64_t floats = int64_t(channels) * 4 * ((pixels + 4) / 4);
    if (uint64_t(floats) * sizeof(float) > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    return floats;
}

Image::Image(int height_, int width_, int channels_)
    : width(width_), height(height_), channels(channels_),
      data(allocSamples(bufferFloats(height_, width_, channels_))) {}

Image::Image(const Image& src)
    : width(src.width), height(src.height), channels(src.channels),
      data(allocSamples(bufferFloats(src.height, src.width, src.channels))), flag(src.flag) {
    if (src.data) std::memcpy(data, src.data, size_t(sampleCount()) * sizeof(float));
}

Image::Image(Image&& src) noexcept
    : width(src.width), height(src.height), channels(src.channels), data(src.data), flag(src.flag) {
    src.data = nullptr;
}

Image& Image::operator=(const Image& src) {
    if (this != &src) {
        Image copy(src);
        swap(copy);
    }
    return *this;
}

Image& Image::operator=(Image&& src) noexcept {
    swap(src);
    return *this;
}

Image::~Image() { release(); }

void Image::release() {
    freeSamples(data);
    data = nullptr;
}

void Image::swap(Image& other) noexcept {
    if (this == &other) return;
    std::swap(width, other.width);
    std::swap(height, other.height);
    std::swap(channels, other.channels);
    std::swap(data, other.data);
    std::swap(flag, other.flag);
}

void Image::copyTo(Image& dst) const {
    if (&dst == this) return;
    float* copy = nullptr;
    if (data) {
        copy = allocSamples(sampleCount());
        std::memcpy(copy, data, size_t(sampleCount()) * sizeof(float));
    }
    dst.release();
    dst.width = width;
    dst.height = height;
    dst.channels = channels;
    dst.flag = flag;
    dst.data = copy;
}

Image Image::abs() const {
    return elementwise(*this, [&](int64_t i) { return data[i] >= 0 ? data[i] : -data[i]; });
}

Image Image::sqrt() const {
    return elementwise(*this, [&](int64_t i) { return float(std::sqrt(double(data[i]))); });
}

Image Image::operator+(const Image& b) const {
    return elementwise(*this, [&](int64_t i) { return data[i] + b.data[i]; });
}

Image Image::operator-(const Image& b) const {
    return elementwise(*this, [&](int64_t i) { return data[i] - b.data[i]; });
}

Image Image::operator*(const Image& b) const {
    return elementwise(*this, [&](int64_t i) { return data[i] * b.data[i]; });
}

Image Image::operator/(const Image& b) const {
    return elementwise(*this, [&](int64_t i) { return data[i] / (b.data[i] + kEpsilon); });
}

Image Image::operator+(float s) const {
    return elementwise(*this, [&](int64_t i) { return data[i] + s; });
}

Image Image::operator-(float s) const {
    const float negated = -s;
    return elementwise(*this, [&](int64_t i) { return data[i] + negated; });
}

Image Image::operator*(float s) const {
    return elementwise(*this, [&](int64_t i) { return data[i] * s; });
}

Image Image::operator/(float s) const {
    return elementwise(*this, [&](int64_t i) { return data[i] / s; });
}
