#pragma once

#include <cstdint>

// The record every numerical step works on: a picture, a single channel, a
// blur kernel, a mask or a complex spectrum (2 channels: real, imaginary).
// Samples are interleaved row by row: sample (x, y, c) lies at
// (y * width + x) * channels + c.
struct Image {
    int32_t width = 0;
    int32_t height = 0;
    int32_t channels = 0;
    float* data = nullptr;  // owned; null in an empty record
    int32_t flag = 0;       // colour-space marker: 1 after rgbToYCbCr, else 0

    Image() = default;
    // A record of that shape with an uninitialised buffer (see bufferFloats).
    Image(int height, int width, int channels);
    Image(const Image& src);
    Image(Image&& src) noexcept;
    Image& operator=(const Image& src);
    Image& operator=(Image&& src) noexcept;
    ~Image();

    void swap(Image& other) noexcept;
    // Copies shape, flag and samples into a buffer of exactly
    // width * height * channels floats (null when this record has none).
    void copyTo(Image& dst) const;
    // Releases the buffer; the shape is kept.
    void release();

    // Number of meaningful samples: width * height * channels.
    int64_t sampleCount() const { return int64_t(width) * height * channels; }
    float& at(int x, int y, int c = 0) { return data[(int64_t(y) * width + x) * channels + c]; }
    float at(int x, int y, int c = 0) const { return data[(int64_t(y) * width + x) * channels + c]; }

    // Floats allocated for a record of this shape: the pixel count rounded up
    // to the next multiple of 4 strictly above it, times the channels.
    // Throws std::bad_alloc when the byte count does not fit in 32 bits.
    static int64_t bufferFloats(int height, int width, int channels);

    Image abs() const;
    Image sqrt() const;  // each root taken in double precision
    Image operator+(const Image& b) const;
    Image operator-(const Image& b) const;
    Image operator*(const Image& b) const;
    Image operator/(const Image& b) const;  // a / (b + 2^-23)
    Image operator+(float s) const;
    Image operator-(float s) const;  // a + (-s)
    Image operator*(float s) const;
    Image operator/(float s) const;  // a true division
};

inline void swap(Image& a, Image& b) noexcept { a.swap(b); }

// Allocates a float array of n samples. Every sample buffer of the core goes
// through here, so a test can make the next large allocation fail.
float* allocSamples(int64_t n);
void freeSamples(float* p) noexcept;

// While at least one SampleReuse lives, freed sample buffers of 32 MB and
// more are kept (up to the first one's capacity in all, counted by the memory
// their planes touched, oldest dropped first) and handed out again for any
// plane they can hold: the one whose touched size is closest to it. A run
// frees and allocates planes of a few sizes over and over; fresh memory costs
// a page fault per page on first touch (on a virtual machine a slow one),
// kept memory does not. With `reserveFloats`, every new large buffer spans
// that many samples of address space, of which only what its planes touch
// takes memory: a larger plane later (the next, finer level) takes a kept
// buffer and touches only the samples it adds. A smaller plane in a buffer
// that a larger one touched gives the rest of its memory back. The last
// SampleReuse to go releases the kept buffers.
class SampleReuse {
public:
    explicit SampleReuse(int64_t capacityBytes, int64_t reserveFloats = 0);
    ~SampleReuse();
    SampleReuse(const SampleReuse&) = delete;
    SampleReuse& operator=(const SampleReuse&) = delete;
};

// Gives back now the kept buffers that cannot hold a plane of the reserve's
// size (all of them without a reserve); while SampleReuse lives, later frees
// are kept again. For a stage whose planes have other sizes than the last
// one's.
void releaseKeptSamples();

// Memory policy of one run, for its lifetime. A run frees and allocates
// planes of the same few sizes over and over, and fresh memory costs a page
// fault for every page on first touch. So the heap takes every buffer below
// 32 MB and keeps freed memory instead of returning it to the system; larger
// buffers (which the heap would map and unmap each time) are kept by a
// SampleReuse of 32 planes of `planeBytes` (at most 1 GB), each reserving
// room for three planes (a colour picture). The heap's fast
// bins are off. At the end the heap's defaults come back and its free memory
// goes back to the system.
class RunMemory {
public:
    explicit RunMemory(int64_t planeBytes);
    ~RunMemory();
    RunMemory(const RunMemory&) = delete;
    RunMemory& operator=(const RunMemory&) = delete;

private:
    SampleReuse reuse_;
};

// Test hook: the next allocation of at least `minFloats` floats throws
// std::bad_alloc (once). Zero disarms it.
void failNextAllocationAbove(int64_t minFloats);
