#include "imgproc/image.h"

#include <sys/mman.h>
#include <unistd.h>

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
// Bytes in front of every sample buffer: its float count (a large buffer's
// capacity, then the samples its planes touched), padded to the alignment.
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

// A large buffer is mapped by itself: `capacity` floats of address space, of
// which only the samples a plane has used (`touched`) take memory. Both sit
// in the header in front of the samples.
struct LargeHeader {
    int64_t capacity;
    int64_t touched;
};
static_assert(sizeof(LargeHeader) <= kHeaderBytes, "the header fits in front of the samples");

LargeHeader& headerOf(float* p) { return *reinterpret_cast<LargeHeader*>(reinterpret_cast<char*>(p) - kHeaderBytes); }

size_t roundUp(size_t bytes, size_t unit) { return (bytes + unit - 1) / unit * unit; }

size_t pageBytes() {
    static const size_t page = size_t(std::max(::sysconf(_SC_PAGESIZE), 4096L));
    return page;
}

// Maps `floats` samples on a huge-page boundary and asks for huge pages:
// touching a fresh 100 MB plane otherwise costs 25000 page faults. The
// address space is not charged as memory up front: only touched pages are.
float* mapLarge(int64_t floats) {
    const size_t bytes = size_t(bufferBytes(floats));
    const size_t span = bytes + kHugePage;
    void* m = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) throw std::bad_alloc();
    char* raw = static_cast<char*>(m);
    char* base = raw + (roundUp(reinterpret_cast<uintptr_t>(raw), kHugePage) - reinterpret_cast<uintptr_t>(raw));
    const size_t head = size_t(base - raw);
    const size_t mapped = roundUp(bytes, pageBytes());
    if (head > 0) ::munmap(raw, head);
    if (span - head > mapped) ::munmap(base + mapped, span - head - mapped);
#ifdef MADV_HUGEPAGE
    ::madvise(base, mapped, MADV_HUGEPAGE);
#endif
    LargeHeader* h = reinterpret_cast<LargeHeader*>(base);
    h->capacity = floats;
    h->touched = 0;
    return reinterpret_cast<float*>(base + kHeaderBytes);
}

void unmapLarge(float* p) noexcept {
    char* base = reinterpret_cast<char*>(p) - kHeaderBytes;
    ::munmap(base, roundUp(size_t(bufferBytes(reinterpret_cast<const LargeHeader*>(base)->capacity)), pageBytes()));
}

void releaseBuffer(float* p) noexcept {
    char* base = reinterpret_cast<char*>(p) - kHeaderBytes;
    const int64_t n = *reinterpret_cast<const int64_t*>(base);
    if (n >= kReuseMinFloats) {
        unmapLarge(p);
        return;
    }
    ::operator delete[](base, kSampleAlignment);
}

struct KeptBuffer {
    float* samples;
    int64_t capacity;
    int64_t touched;
};

// Freed buffers kept while a SampleReuse lives, oldest first. Their memory
// is what their planes touched (`keptBytes`); a run's buffers may span more
// address space (`reserveFloats`) so that a later, larger plane can take one
// and touch only the samples it adds.
struct SampleStore {
    std::mutex mutex;
    int users = 0;
    int64_t capacityBytes = 0;
    int64_t reserveFloats = 0;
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
// its last page would be lost anyway).
int64_t reusableFloats(int64_t n) {
    if (n < kReuseMinFloats) return n;
    const int64_t pageBytes = int64_t(kHugePage);
    const int64_t bytes = (bufferBytes(n) + pageBytes - 1) / pageBytes * pageBytes;
    return (bytes - int64_t(kHeaderBytes)) / int64_t(sizeof(float));
}

// Gives back the memory of a buffer's huge pages that lie wholly beyond its
// first `n` samples (a smaller plane in a buffer a larger one touched: the
// rest would stay resident for nothing). Returns the samples still touched.
int64_t dropBeyond(float* p, int64_t n, int64_t touched) {
    char* base = reinterpret_cast<char*>(p) - kHeaderBytes;
    const size_t keep = roundUp(size_t(bufferBytes(n)), kHugePage);
    const size_t end = roundUp(size_t(bufferBytes(touched)), pageBytes());
    if (end <= keep) return touched;
    ::madvise(base + keep, end - keep, MADV_DONTNEED);
    return int64_t((keep - kHeaderBytes) / sizeof(float));
}

// The kept buffer that holds `n` floats and whose touched memory is closest
// to theirs: the fewest fresh samples to touch, or the least memory to give
// back (a buffer left kept is still memory), the last freed among equals;
// -1 if none holds them.
ptrdiff_t bestKept(const SampleStore& store, int64_t n) {
    ptrdiff_t best = -1;
    int64_t bestDistance = 0;
    for (size_t i = store.kept.size(); i-- > 0;) {
        const KeptBuffer& b = store.kept[i];
        if (b.capacity < n) continue;
        const int64_t distance = b.touched > n ? b.touched - n : n - b.touched;
        if (best >= 0 && distance >= bestDistance) continue;
        best = ptrdiff_t(i);
        bestDistance = distance;
    }
    return best;
}

}  // namespace

float* allocSamples(int64_t n) {
    int64_t threshold = failThreshold.load();
    if (threshold > 0 && n >= threshold && failThreshold.compare_exchange_strong(threshold, 0))
        throw std::bad_alloc();
    if (n < 0 || uint64_t(n) * sizeof(float) > std::numeric_limits<uint32_t>::max()) throw std::bad_alloc();
    if (n < kReuseMinFloats) {
        // Aligned like FFTW's own buffers, so a transform can read and write
        // samples in place; the header in front remembers the size.
        char* base = static_cast<char*>(::operator new[](bufferBytes(n), kSampleAlignment));
        *reinterpret_cast<int64_t*>(base) = n;
        return reinterpret_cast<float*>(base + kHeaderBytes);
    }
    int64_t capacity = reusableFloats(n);
    {
        SampleStore& store = sampleStore();
        const std::lock_guard<std::mutex> lock(store.mutex);
        const ptrdiff_t i = bestKept(store, n);
        if (i >= 0) {
            const KeptBuffer b = store.kept[size_t(i)];
            store.keptBytes -= bufferBytes(b.touched);
            store.kept.erase(store.kept.begin() + i);
            headerOf(b.samples).touched = std::max(dropBeyond(b.samples, n, b.touched), n);
            return b.samples;
        }
        if (store.users > 0) capacity = std::max(capacity, store.reserveFloats);
    }
    float* p = nullptr;
    try {
        p = mapLarge(capacity);
    } catch (const std::bad_alloc&) {
        // Where address space is counted as memory, the plane's own size.
        if (capacity == reusableFloats(n)) throw;
        p = mapLarge(reusableFloats(n));
    }
    headerOf(p).touched = n;
    return p;
}

void freeSamples(float* p) noexcept {
    if (!p) return;
    const int64_t n = *reinterpret_cast<const int64_t*>(reinterpret_cast<char*>(p) - kHeaderBytes);
    if (n >= kReuseMinFloats) {
        SampleStore& store = sampleStore();
        const std::lock_guard<std::mutex> lock(store.mutex);
        const LargeHeader h = headerOf(p);
        const int64_t bytes = bufferBytes(h.touched);
        if (store.users > 0 && bytes <= store.capacityBytes) {
            // Oldest out first, until this one fits.
            size_t drop = 0;
            while (store.keptBytes + bytes > store.capacityBytes && drop < store.kept.size()) {
                store.keptBytes -= bufferBytes(store.kept[drop].touched);
                releaseBuffer(store.kept[drop].samples);
                ++drop;
            }
            store.kept.erase(store.kept.begin(), store.kept.begin() + std::ptrdiff_t(drop));
            try {
                store.kept.push_back({p, h.capacity, h.touched});
                store.keptBytes += bytes;
                return;
            } catch (...) {
                // No room to remember it: give it back instead.
            }
        }
    }
    releaseBuffer(p);
}

SampleReuse::SampleReuse(int64_t capacityBytes, int64_t reserveFloats) {
    SampleStore& store = sampleStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    if (store.users++ == 0) {
        store.capacityBytes = std::max<int64_t>(capacityBytes, 0);
        store.reserveFloats = reserveFloats >= kReuseMinFloats ? reusableFloats(reserveFloats) : 0;
    }
}

SampleReuse::~SampleReuse() {
    SampleStore& store = sampleStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    if (--store.users > 0) return;
    for (const KeptBuffer& b : store.kept) releaseBuffer(b.samples);
    store.kept.clear();
    store.keptBytes = 0;
    store.reserveFloats = 0;
}

void releaseKeptSamples() {
    SampleStore& store = sampleStore();
    const std::lock_guard<std::mutex> lock(store.mutex);
    size_t stay = 0;
    for (const KeptBuffer& b : store.kept) {
        if (store.reserveFloats > 0 && b.capacity >= store.reserveFloats) {
            store.kept[stay++] = b;
        } else {
            store.keptBytes -= bufferBytes(b.touched);
            releaseBuffer(b.samples);
        }
    }
    store.kept.resize(stay);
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
    : reuse_(std::min<int64_t>(32 * std::max<int64_t>(planeBytes, 0), int64_t(1) << 30),
             3 * (std::max<int64_t>(planeBytes, 0) / int64_t(sizeof(float)) + 4)) {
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
