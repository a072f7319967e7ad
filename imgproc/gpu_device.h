#pragma once

// Whether a CUDA device can take a run: true when the CUDA runtime's device
// query succeeds and reports at least one device.
bool gpuAvailable();
