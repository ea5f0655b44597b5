/* SPDX-License-Identifier: MIT */
/* Heap allocations made between start and stop, on any thread, and the
 * allocations live at any moment. */
#ifndef CONFIGURATION_EVENT_BENCH_ALLOCATION_COUNT_H
#define CONFIGURATION_EVENT_BENCH_ALLOCATION_COUNT_H

#ifdef __cplusplus
extern "C" {
#endif

void allocation_count_start(void);
unsigned long allocation_count_stop(void);
/* Blocks allocated and not yet freed since the program started. */
long allocation_count_live(void);

#ifdef __cplusplus
}
#endif

#endif
