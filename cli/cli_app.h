#pragma once

// lucento-cli's whole run: parses the arguments, checks every file, deblurs
// each input and returns the exit status (0 success, 1 bad usage or input,
// 2 a run failed, 3 a kernel was rejected and the input written unchanged).
int runCli(int argc, char** argv);

namespace cli_exit {
constexpr int kSuccess = 0;
constexpr int kBadInput = 1;
constexpr int kRunFailed = 2;
constexpr int kKernelRejected = 3;
constexpr int kInterrupted = 130;  // SIGINT or SIGTERM: the run stopped, nothing was written
}  // namespace cli_exit
