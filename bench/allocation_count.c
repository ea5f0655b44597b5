/* SPDX-License-Identifier: MIT */
/* Counts heap allocations by standing in for malloc and its kin, forwarding
 * to glibc's own entry points. operator new comes through malloc. */
#include "allocation_count.h"

#include <stddef.h>

/* The allocation functions defined here take the place of the C library's for the whole program
   and keep their books around calls to the __libc_ entry points. The live total runs for the life
   of the process, while the allocation total moves between start and stop and is zeroed by start.
   Calling the __libc_ names instead of the public ones keeps a wrapper from entering itself. */
void *__libc_malloc(size_t size);
void *__libc_calloc(size_t count, size_t size);
void *__libc_realloc(void *memory, size_t size);
void *__libc_memalign(size_t alignment, size_t size);
void __libc_free(void *memory);

static int counting;
static unsigned long allocations;
static long live;

void allocation_count_start(void) {
  allocations = 0;
  counting = 1;
}

unsigned long allocation_count_stop(void) {
  counting = 0;
  return allocations;
}

long allocation_count_live(void) { return live; }

static void count(void) {
  ++live;
  if (counting) ++allocations;
}

void *malloc(size_t size) {
  count();
  return __libc_malloc(size);
}

void *calloc(size_t count_, size_t size) {
  count();
  return __libc_calloc(count_, size);
}

/* A resize adds one allocation whether or not the block moves. The live total changes when a block
   appears (null in) or goes (size 0, null out). */
void *realloc(void *memory, size_t size) {
  if (counting) ++allocations;
  if (memory == NULL) ++live;
  void *const moved = __libc_realloc(memory, size);
  if (memory != NULL && size == 0 && moved == NULL) --live; /* glibc frees it */
  return moved;
}

void *memalign(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void **memory, size_t alignment, size_t size) {
  count();
  *memory = __libc_memalign(alignment, size);
  return *memory != NULL ? 0 : 12;
}

void *aligned_alloc(size_t alignment, size_t size) {
  count();
  return __libc_memalign(alignment, size);
}

void free(void *memory) {
  if (memory != NULL) --live;
  __libc_free(memory);
}
