/*
 * Emulates the device calls in host memory and keeps a record of live allocations, plans,
 * counters, queued faults and rule breaks in one shared state. A call usually takes a queued fault
 * first, then checks its arguments against that record, and only then does the work and counts it.
 * A failed check is logged and returned as an error, so a test can read it later even if the
 * caller ignores the result. Transforms run through FFTW directly on the emulated device buffers.
 * The state has no lock, so calls must not overlap between threads.
 */
#include "emulated_device.h"

#include <fftw3.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>

namespace cudaemu {
namespace {

// Handles count up from 1 and are not reused, so a destroyed plan stays unknown. The allocations
// are ordered by address, which the range lookup depends on.
struct State {
    std::map<uintptr_t, size_t> allocations;  // start address -> bytes
    std::map<cufftHandle, PlanInfo> plans;
    cufftHandle nextHandle = 1;
    std::map<Call, int> pendingFaults;
    Counters counters;
    std::vector<std::string> misuse;
};

// Created on first use, so it is ready even for calls made during static initialisation.
State& state() {
    static State s;
    return s;
}

// Uses up one queued fault. Two queued for the same call fail the next two: the count goes from 2
// to 1, then the entry is erased. Leaving it at 0 would make the following call fail as well.
bool takeFault(Call call) {
    auto& pending = state().pendingFaults;
    auto it = pending.find(call);
    if (it == pending.end()) return false;
    if (--it->second == 0) pending.erase(it);
    return true;
}

void logMisuse(const std::string& what) { state().misuse.push_back(what); }

// Bytes of device memory available from p to the end of its allocation;
// 0 when p is not device memory.
size_t deviceBytesFrom(const void* p) {
    const auto& allocations = state().allocations;
    const uintptr_t addr = reinterpret_cast<uintptr_t>(p);
    // Finds the first allocation starting after p, so the one before it is the only one that can
    // hold p. For 64 bytes at address 1000, p = 1040 leaves 24 bytes and p = 1064 leaves 0.
    auto it = allocations.upper_bound(addr);
    if (it == allocations.begin()) return 0;
    --it;
    const uintptr_t end = it->first + it->second;
    return addr < end ? size_t(end - addr) : 0;
}

// An allocation of size 0 never counts as device memory, because it has no byte inside.
bool isDevice(const void* p) { return deviceBytesFrom(p) > 0; }

}  // namespace

cudaError_t cudaGetDeviceCount(int* count) {
    if (takeFault(Call::GetDeviceCount)) {
        *count = 0;
        // Callers see both signs of a missing device: the error and a count of 0.
        return cudaErrorNoDevice;
    }
    *count = 1;
    return cudaSuccess;
}

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    *devPtr = nullptr;
    if (takeFault(Call::Malloc)) return cudaErrorMemoryAllocation;
    // Asking the host for 0 bytes may return null, which would look like a failure, so one byte is
    // requested. The record keeps the size the caller asked for.
    void* p = std::malloc(size ? size : 1);
    if (!p) return cudaErrorMemoryAllocation;
    state().allocations[reinterpret_cast<uintptr_t>(p)] = size;
    ++state().counters.mallocs;
    *devPtr = p;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    // Freeing null succeeds without using up a queued fault or raising the counter.
    if (!devPtr) return cudaSuccess;
    // After an injected failure the allocation stays live and still shows in the totals.
    if (takeFault(Call::Free)) return cudaErrorInvalidValue;
    auto& allocations = state().allocations;
    // Only the exact start address matches; a pointer into the middle of an allocation is logged
    // as misuse.
    auto it = allocations.find(reinterpret_cast<uintptr_t>(devPtr));
    if (it == allocations.end()) {
        logMisuse("cudaFree of a pointer that is not a live device allocation");
        return cudaErrorInvalidValue;
    }
    allocations.erase(it);
    std::free(devPtr);
    ++state().counters.frees;
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    if (takeFault(Call::Memcpy)) return cudaErrorInvalidValue;
    std::ostringstream problem;
    if (kind == cudaMemcpyHostToDevice) {
        // The device side must hold the whole count from the given address on. Of the host side
        // only its not being device memory can be checked, as its size is unknown here.
        if (deviceBytesFrom(dst) < count) problem << "host-to-device copy of " << count << " bytes: destination is not that much device memory";
        else if (isDevice(src)) problem << "host-to-device copy from device memory";
    } else if (kind == cudaMemcpyDeviceToHost) {
        if (deviceBytesFrom(src) < count) problem << "device-to-host copy of " << count << " bytes: source is not that much device memory";
        else if (isDevice(dst)) problem << "device-to-host copy into device memory";
    } else {
        problem << "cudaMemcpy kind " << int(kind) << " is not used by the engine";
    }
    // An empty text means that every check passed. Otherwise nothing is copied or counted.
    if (!problem.str().empty()) {
        logMisuse(problem.str());
        return cudaErrorInvalidValue;
    }
    std::memcpy(dst, src, count);
    // Other kinds were turned away above, so what remains is device-to-host.
    if (kind == cudaMemcpyHostToDevice) ++state().counters.hostToDevice;
    else ++state().counters.deviceToHost;
    return cudaSuccess;
}

cufftResult cufftPlan2d(cufftHandle* plan, int nx, int ny, cufftType type) {
    if (takeFault(Call::Plan2d)) return CUFFT_ALLOC_FAILED;
    // A bad size is returned as an error but not logged as misuse, and the caller's handle is left
    // as it was.
    if (nx <= 0 || ny <= 0) return CUFFT_INVALID_VALUE;
    const cufftHandle handle = state().nextHandle++;
    state().plans[handle] = PlanInfo{nx, ny, int(type)};
    ++state().counters.plans;
    *plan = handle;
    return CUFFT_SUCCESS;
}

cufftResult cufftExecC2C(cufftHandle plan, cufftComplex* idata, cufftComplex* odata, int direction) {
    if (takeFault(Call::ExecC2C)) return CUFFT_EXEC_FAILED;
    auto it = state().plans.find(plan);
    if (it == state().plans.end()) {
        logMisuse("cufftExecC2C with an unknown plan");
        return CUFFT_INVALID_PLAN;
    }
    const PlanInfo info = it->second;
    // The first size counts rows and the second the values in a row, as in FFTW. A 4 x 6 plan
    // needs 4 * 6 * 8 = 192 bytes.
    const size_t bytes = size_t(info.nx) * size_t(info.ny) * sizeof(cufftComplex);
    std::ostringstream problem;
    // The checks form a chain, so only the first broken rule is reported.
    if (info.type != CUFFT_C2C) problem << "cufftExecC2C on a plan of type " << info.type;
    else if (direction != CUFFT_FORWARD && direction != CUFFT_INVERSE) problem << "direction " << direction;
    else if (idata != odata) problem << "transform not in place";
    else if (deviceBytesFrom(idata) < bytes) problem << "transform buffer is not " << bytes << " bytes of device memory";
    if (!problem.str().empty()) {
        logMisuse(problem.str());
        return CUFFT_INVALID_VALUE;
    }

    // cuFFT's complex layout is FFTW's, its sign convention too; neither scales.
    auto* data = reinterpret_cast<fftwf_complex*>(idata);
    // The buffer already holds the input when the plan is made. The estimate mode plans without
    // overwriting it, whereas measuring would destroy the data.
    fftwf_plan p = fftwf_plan_dft_2d(info.nx, info.ny, data, data,
                                     direction == CUFFT_FORWARD ? FFTW_FORWARD : FFTW_BACKWARD, FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    if (direction == CUFFT_FORWARD) ++state().counters.forwardExecs;
    else ++state().counters.inverseExecs;
    return CUFFT_SUCCESS;
}

namespace {

// Checks a real transform's call: a known plan of that type, out of place,
// the real plane (nx * ny floats) and the half spectrum (nx * (ny / 2 + 1)
// complex values) each within one device allocation. Returns the plan or
// null after logging the misuse.
const PlanInfo* checkRealCall(const char* name, cufftHandle plan, cufftType type, const void* real,
                              const void* half) {
    auto it = state().plans.find(plan);
    if (it == state().plans.end()) {
        logMisuse(std::string(name) + " with an unknown plan");
        return nullptr;
    }
    const PlanInfo& info = it->second;
    const size_t realBytes = size_t(info.nx) * size_t(info.ny) * sizeof(float);
    // The spectrum of real data is symmetric, so ny / 2 + 1 values per row are enough. For 4 x 6
    // that is 4 * 4 * 8 = 128 bytes, against 96 for the real plane.
    const size_t halfBytes = size_t(info.nx) * size_t(info.ny / 2 + 1) * sizeof(cufftComplex);
    std::ostringstream problem;
    if (info.type != type) problem << name << " on a plan of type " << info.type;
    else if (real == half) problem << name << " in place (the engine keeps the planes apart)";
    else if (deviceBytesFrom(real) < realBytes) problem << name << ": real plane is not " << realBytes << " bytes of device memory";
    else if (deviceBytesFrom(half) < halfBytes) problem << name << ": half spectrum is not " << halfBytes << " bytes of device memory";
    if (!problem.str().empty()) {
        logMisuse(problem.str());
        return nullptr;
    }
    // Points into the plan map, so it is valid only until that plan is destroyed.
    return &info;
}

}  // namespace

cufftResult cufftExecR2C(cufftHandle plan, cufftReal* idata, cufftComplex* odata) {
    if (takeFault(Call::ExecR2C)) return CUFFT_EXEC_FAILED;
    const PlanInfo* info = checkRealCall("cufftExecR2C", plan, CUFFT_R2C, idata, odata);
    // The helper has already logged the reason. An unknown plan also ends here, so it gives this
    // code rather than the invalid plan code of the complex transform.
    if (!info) return CUFFT_INVALID_VALUE;
    fftwf_plan p = fftwf_plan_dft_r2c_2d(info->nx, info->ny, idata, reinterpret_cast<fftwf_complex*>(odata),
                                         FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    ++state().counters.forwardExecs;
    return CUFFT_SUCCESS;
}

cufftResult cufftExecC2R(cufftHandle plan, cufftComplex* idata, cufftReal* odata) {
    if (takeFault(Call::ExecC2R)) return CUFFT_EXEC_FAILED;
    // The real plane is the output here, so the two buffers are passed in the opposite order to
    // the forward call.
    const PlanInfo* info = checkRealCall("cufftExecC2R", plan, CUFFT_C2R, odata, idata);
    if (!info) return CUFFT_INVALID_VALUE;
    // cuFFT, like FFTW, neither scales nor keeps the input of this transform.
    fftwf_plan p = fftwf_plan_dft_c2r_2d(info->nx, info->ny, reinterpret_cast<fftwf_complex*>(idata), odata,
                                         FFTW_ESTIMATE);
    fftwf_execute(p);
    fftwf_destroy_plan(p);
    ++state().counters.inverseExecs;
    return CUFFT_SUCCESS;
}

cufftResult cufftDestroy(cufftHandle plan) {
    // An injected failure leaves the plan live, so it can still be used or destroyed later.
    if (takeFault(Call::Destroy)) return CUFFT_INVALID_PLAN;
    if (state().plans.erase(plan) == 0) {
        logMisuse("cufftDestroy of an unknown plan");
        return CUFFT_INVALID_PLAN;
    }
    ++state().counters.destroys;
    return CUFFT_SUCCESS;
}

// The handle numbering also carries on, so a handle from before the reset cannot be mistaken for a
// new plan.
void resetCounters() {
    state().counters = Counters{};
    state().pendingFaults.clear();
    state().misuse.clear();
}

// Refers to the live counters, which later calls change; take a copy to compare before and after.
const Counters& counters() { return state().counters; }
const std::vector<std::string>& misuse() { return state().misuse; }
size_t liveAllocations() { return state().allocations.size(); }

// Adds up the requested sizes, so an allocation of 0 bytes adds nothing here although it is
// counted as live.
size_t liveAllocationBytes() {
    size_t total = 0;
    for (const auto& a : state().allocations) total += a.second;
    return total;
}

size_t livePlans() { return state().plans.size(); }

// Returns copies in handle order, which is the order of creation; they stay usable after the plans
// are destroyed.
std::vector<PlanInfo> livePlanInfo() {
    std::vector<PlanInfo> out;
    for (const auto& p : state().plans) out.push_back(p.second);
    return out;
}

// A missing entry starts at 0, so the first request makes it 1 and further ones add up.
void failNext(Call call) { ++state().pendingFaults[call]; }

}  // namespace cudaemu
