#pragma once
// The processors this process may run on (its CPU affinity), at least 1.
int ProcessorsAvailable();
// Vector instructions the processor and the system both support (x86-64;
// elsewhere none), asked of the processor itself: the compiler's own
// check starts by asking it much more, in every process.
bool ProcessorHasAvx2();
bool ProcessorHasAvx512();  // F, BW and VL
