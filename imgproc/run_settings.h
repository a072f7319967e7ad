#pragma once

// Process settings the programs run with, which the runtime libraries read
// from the environment once, when the program is loaded; a program that
// wants them must start again with them.
//
// OpenMP: after each parallel loop its threads keep spinning for a while
// before they sleep. On an idle machine that saves a wake-up before the next
// loop; on a busy one (another program, or several of ours) the spinning
// threads take the cores from the ones that work, and a run became ten times
// slower. So idle threads sleep at once (OMP_WAIT_POLICY=passive).
//
// The C library's heap: large pictures touch gigabytes of fresh memory, and
// with ordinary 4 KB pages the page faults took half the time of a 12 MP
// run. So the heap asks for transparent huge pages
// (GLIBC_TUNABLES=glibc.malloc.hugetlb=1; ignored where not supported).
namespace imgproc {

// True when the environment already has the OpenMP wait setting (or the
// user's own OMP_WAIT_POLICY or GOMP_SPINCOUNT).
bool runSettingsAreSet();

// When runSettingsAreSet() is false: sets them (the heap setting only when
// GLIBC_TUNABLES is unset) and replaces the process with a fresh start of the
// same program and arguments. Returns only when that is not possible; the
// program then goes on with the libraries' defaults.
void restartWithRunSettings(char** argv);

}  // namespace imgproc
