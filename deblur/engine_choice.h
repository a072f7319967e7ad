#pragma once

#include <memory>

#include "deblur/pipeline.h"
#include "imgproc/fft_engine.h"

// Where a run's transforms go, decided in one place.

// True when a run with this choice computes on the CPU: Gpu and Auto take the
// GPU only when one answers.
bool runsOnCpu(Processor processor);

// An engine of rows x cols: FFTW when `useCpu`, else the GPU engine ("CUFFT").
// A build without the GPU engine, or a GPU engine that cannot be made, gives
// the FFTW engine instead, so the result is never null.
std::unique_ptr<imgproc::FFTEngine> makeFFTEngine(bool useCpu, int rows, int cols);

// The same from the processor choice.
std::unique_ptr<imgproc::FFTEngine> makeFFTEngine(Processor processor, int rows, int cols);
