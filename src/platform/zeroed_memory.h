#pragma once
// Zeroed memory for the large tables and the line store. A block of half a
// megabyte or more is mapped in 2 MiB pages where the host gives them: a
// big picture touches every page of such a block, and on a virtual machine
// every small page costs a fault of its own (some 1.5 us each), where one
// huge page costs about as much as thirty.
#include <cstddef>

// Null when the memory cannot be had. The block is freed with its size.
void* AllocateZeroed(size_t bytes);
void FreeZeroed(void* block, size_t bytes);
