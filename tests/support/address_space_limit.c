/*
 * Preloaded into an emulated program by tests that limit its address space
 * (TOVU_TEST_ADDRESS_SPACE_KB, as `ulimit -v` takes it): qemu-user ignores
 * the program's own RLIMIT_AS, and one set on the emulator would limit the
 * emulator instead. Before main it takes every free range of the address
 * space and gives back what the limit leaves beyond the mappings the program
 * already has, so that a larger allocation fails as under the limit.
 */
#define _GNU_SOURCE
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>

#define MAX_TAKEN 4096
#define SMALLEST_PIECE 4096

/* Bytes mapped now, from the program's own view of its mappings. */
static unsigned long long mapped_bytes(void)
{
    FILE* maps = fopen("/proc/self/maps", "r");
    if (maps == NULL)
        return 0;
    unsigned long long total = 0, from, to;
    char line[512];
    while (fgets(line, sizeof line, maps) != NULL)
        if (sscanf(line, "%llx-%llx", &from, &to) == 2 && to > from)
            total += to - from;
    fclose(maps);
    return total;
}

__attribute__((constructor)) static void limit_address_space(void)
{
    const char* kb = getenv("TOVU_TEST_ADDRESS_SPACE_KB");
    if (kb == NULL)
        return;
    const unsigned long long limit = strtoull(kb, NULL, 10) * 1024ULL;
    const unsigned long long used = mapped_bytes();
    unsigned long long give_back = limit > used ? limit - used : 0;

    static struct {
        char* at;
        size_t size;
    } taken[MAX_TAKEN];
    int count = 0;
    size_t piece = sizeof(void*) > 4 ? (size_t)1 << 40 : (size_t)1 << 31;
    while (piece >= SMALLEST_PIECE && count < MAX_TAKEN) {
        void* p = mmap(NULL, piece, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (p == MAP_FAILED) {
            piece /= 2;
            continue;
        }
        taken[count].at = p;
        taken[count].size = piece;
        ++count;
    }
    /* The allowance goes back from the largest pieces, taken first. */
    for (int i = 0; i < count && give_back > 0; ++i) {
        size_t n = taken[i].size;
        if (n > give_back)
            n = (size_t)(give_back / SMALLEST_PIECE * SMALLEST_PIECE);
        if (n == 0)
            break;
        munmap(taken[i].at + taken[i].size - n, n);
        give_back -= n;
    }
}
