#include "imgproc/image.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include "imgproc/parallel.h"

namespace {

std::atomic<int64_t> failThreshold{0};

constexpr float kEpsilon = 1.1920929e-7f;  // 2^-23, keeps a / b finite where b is 0
constexpr std::align_val_t kSampleAlignment{64};
// Bytes in front of every sample buffer: its float count, padded to the alignment.
constexpr size_t kHeaderBytes = 64;
// Only buffers of at least this many floats (32 MB) are kept for reuse:
// smaller ones come from the heap, which keeps freed memory by itself while
// a run tells it to (see the pipeline), and merges it for other sizes.
constexpr int64_t kReuseMinFloats = int64_t(1) << 23;

// Heap settings during a run (the largest map threshold glibc accepts) and
// glibc's defaults.
constexpr int kRunMmapThreshold = 32 << 20;
constexpr int kRunTrimThreshold = 1 << 30;
constexpr int kDefaultHeapThreshold = 128 * 1024;
// glibc's largest request served from its fast bins (64 * sizeof(size_t) / 4).
// During a run there are none: every large request (a transform's scratch
// buffer, a plane) would first merge whatever small blocks the fast bins
// hold, and that merging took about 1 % of a run.
constexpr int kDefaultFastBinBytes = int(64 * sizeof(size_t) / 4);

int64_t bufferBytes(int64_t floats) { return floats * int64_t(sizeof(float)) + int64_t(kHeaderBytes); }

constexpr size_t kHugePage = size_t(2) << 20;

std::align_val_t alignmentFor(int64_t floats) {
    return floats >= kReuseMinFloats ? std::align_val_t{kHugePage} : kSampleAlignment;
}

void releaseBuffer(float* p) noexcept {
    char* base = reinterpret_cast<char*>(p) - kHeaderBytes;
    ::operator delete[](base, alignmentFor(*reinterpret_cast<const int64_t*>(base)));
}

struct KeptBuffer {
    int64_t floats;
    float* samples;
};

// Freed buffers kept while a SampleReuse lives, oldest first.
struct SampleStore {
    std::mutex mutex;
    int users = 0;
    int64_t capacityBytes = 0;
    int64_t keptBytes = 0;
    std::vector<KeptBuffer> kept;
};

SampleStore& sampleStore() {
    static SampleStore* store = new SampleStore();  // never destroyed: images may outlive statics
    return *store;
}

template <typename Op>
Image elementwise(const Image& a, Op op) {
    Image r(a.height, a.width, a.channels);
    const int64_t n = a.sampleCount();
#pragma omp parallel for schedule(static) if (n >= kParallelSamples)
    for (int64_t i = 0; i < n; ++i) r.data[i] = op(i);
    return r;
}

// A large buffer takes whole huge pages (it starts on one, and the rest of
// its last page would be lost anyway): planes of nearly the same size, such
// as a real plane and its half spectrum, then share one buffer size and can
// reuse each other's kept buffers.
int64_t reusableFloats(int64_t n) {
    if (n < kReuseMinFloats) return n;
    const int64_t pageBytes = int64_t(kHugePage);
    const int64_t bytes = (bufferBytes(n) + pageBytes - 1) / pageBytes * pageBytes;
    return (bytes - int64_t(kHeaderBytes)) / int64_t(sizeof(float));
}

}  // namespace

float* allocSamples(int64_t n) {
    int64_t threshold = failThreshold.load();
    if (threshold > 0 && n >= threshold && failThreshold.compare_exchange_strong(threshold, 0))
        throw std::bad_alloc();
    if (n < 0 || uint64_t(n) * sizeof(float) > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    n = reusableFloats(n);
    if (n >= kReuseMinFloats) {
        SampleStore& store = sampleStore();
        const std::lock_guard<std::mutex> lock(store.mutex);
        for (size_t i = store.kept.size(); i-- > 0;) {
            if (store.kept[i].floats != n) continue;
            float* p = store.kept[i].samples;
            store.keptBytes -= bufferBytes(n);
            store.kept.erase(store.kept.begin() + std::ptrdiff_t(i));
            return p;
        }
    }
    // Aligned like FFTW's own buffers, so a transform can read and write
    // samples in place; the header in front remembers the size. Large
    // buffers start on a huge-page boundary and ask for huge pages: touching
    // a fresh 100 MB plane otherwise costs 25000 page faults.
    char* base = static_cast<char*>(::operator new[](bufferBytes(n), alignmentFor(n)));
#ifdef MADV_HUGEPAGE
    if (n >= kReuseMinFloats) ::madvise(base, size_t(bufferBytes(n)) & ~(kHugePage - 1), MADV_HUGEPAGE);
#endif
    *reinterpret_cast<int64_t*>(base) = n;
    return reinterpret_cast<float*>(base + kHeaderBytes);
}

void freeSamples(float* p) noexcept {
    if (!p) return;
    char* base = reinterpret_cast<char*>(p) - kHeaderBytes;
    const int64_t n = *reinterpret_cast<const int64_t*>(base);
    if (n >= kReuseMinFloats) {
        SampleStore& store = sampleStore();
        const std::lock_guard<std::mutex> lock(store.mutex);
        const int64_t bytes = bufferBytes(n);
        if (store.users > 0 && bytes <= store.capacityBytes) {
            // Oldest out first, until this one fits.
            size_t drop = 0;
            while (store.keptBytes + bytes > store.capacityBytes && drop < store.kept.size()) {
                store.keptBytes -= bufferBytes(store.kept[drop].floats);
                releaseBuffer(store.kept[drop].samples);
                ++drop;
            }
            store.kept.erase(store.kept.begin(), store.kept.begin() + std::ptrdiff_t(drop));
            try {
                store.kept.push_back({n, p});
                store.keptBytes += bytes;
                return;
            } catch (...) {
                // No room to remember it: give it back instead.
            }
        }
    }
    releaseBuffer(p);
}

SampleReuse::SampleReuse(int64_t capacityBytes) {
    SampleStore& store = sampleStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    if (store.users++ == 0) store.capacityBytes = std::max<int64_t>(capacityBytes, 0);
}

SampleReuse::~SampleReuse() {
    SampleStore& store = sampleStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    if (--store.users > 0) return;
    for (const KeptBuffer& b : store.kept) releaseBuffer(b.samples);
    store.kept.clear();
    store.keptBytes = 0;
}

void releaseKeptSamples() {
    SampleStore& store = sampleStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    for (const KeptBuffer& b : store.kept) releaseBuffer(b.samples);
    store.kept.clear();
    store.keptBytes = 0;
}

void failNextAllocationAbove(int64_t minFloats) { failThreshold.store(minFloats); }

int64_t Image::bufferFloats(int height, int width, int channels) {
    if (height < 0 || width < 0 || channels < 0) throw std::bad_alloc();
    const int64_t pixels = int64_t(width) * height;
    const int64_t floats = int64_t(channels) * 4 * ((pixels + 4) / 4);
    if (uint64_t(floats) * sizeof(float) > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    return floats;
}

RunMemory::RunMemory(int64_t planeBytes)
    : reuse_(std::min<int64_t>(32 * std::max<int64_t>(planeBytes, 0), int64_t(1) << 30)) {
#ifdef __GLIBC__
    mallopt(M_MMAP_THRESHOLD, kRunMmapThreshold);
    mallopt(M_TRIM_THRESHOLD, kRunTrimThreshold);
    mallopt(M_MXFAST, 0);
#endif
}

RunMemory::~RunMemory() {
#ifdef __GLIBC__
    mallopt(M_MXFAST, kDefaultFastBinBytes);
    mallopt(M_TRIM_THRESHOLD, kDefaultHeapThreshold);
    mallopt(M_MMAP_THRESHOLD, kDefaultHeapThreshold);
    malloc_trim(0);
#endif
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
