/*
 * The benchmark program's registry: each source file of bench/ registers its
 * measurements with OVNBR_BENCH, and bench_main.cpp runs them (all, or
 * those whose names contain an argument) in a private network namespace
 * when run as root, so that port 515 and the reserved ports are free.
 */
#ifndef OVNBR_BENCH_BENCH_H
#define OVNBR_BENCH_BENCH_H

/* A measurement: prints its figures and returns 0, or 1 when it failed. */
typedef int (*BenchProc)(void);

bool RegisterBench(const char *name, BenchProc proc);

#define OVNBR_BENCH(name)                                                        \
    static int name(void);                                                       \
    static const bool name##Registered_ = RegisterBench(#name, name);            \
    static int name(void)

#endif
