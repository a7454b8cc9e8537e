/*
 * The fuzz targets: each takes one input of bytes and checks what must hold
 * for every input, not only that nothing crashes.  A broken property
 * aborts, so that libFuzzer keeps the input as a crash and the corpus
 * replay of the test suite fails on it.
 *
 *   FuzzRules        the name and address rules of the setup dialog
 *   FuzzHive         the REGEDIT4 hive parser, and the text it writes back
 *   FuzzReceive      one connection to `ovnbr receive`, as bytes
 *   FuzzControlFile  the LPD control file written for any names
 *   FuzzServer       one connection to the server with a sink that takes
 *                    one document and fails where the input says
 *
 * Built as libFuzzer programs with -DOVNBR_FUZZ=ON (clang); replayed over
 * tests/fuzz/corpus/<target>/ by tests/fuzz_replay_test.cpp.
 */
#ifndef OVNBR_TESTS_FUZZ_FUZZ_H
#define OVNBR_TESTS_FUZZ_FUZZ_H

#include <ftw.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

int FuzzRules(const uint8_t *data, size_t size);
int FuzzHive(const uint8_t *data, size_t size);
int FuzzReceive(const uint8_t *data, size_t size);
int FuzzControlFile(const uint8_t *data, size_t size);
int FuzzServer(const uint8_t *data, size_t size);

/* The input being replayed, named in a failure. */
inline const char *&FuzzInputName()
{
    static const char *name = "";
    return name;
}

[[noreturn]] inline void FuzzFail(const char *file, int line, const char *what)
{
    fprintf(stderr, "%s:%d: fuzz property broken: %s (input %s)\n", file, line, what,
            FuzzInputName());
    fflush(stderr);
    abort();
}

/* A new folder `prefix`-XXXXXX in $TMPDIR (or /tmp) for a target's files,
 * removed with everything in it when the process ends; "" when it cannot
 * be made. */
inline std::string FuzzScratchDir(const char *prefix)
{
    struct Scratch {
        std::string path;
        ~Scratch() {
            if (!path.empty())
                nftw(path.c_str(), [](const char *p, const struct stat *, int, struct FTW *) {
                    return remove(p);
                }, 16, FTW_DEPTH | FTW_PHYS);
        }
    };
    static Scratch scratch[4];
    static int used = 0;
    const char *tmp = getenv("TMPDIR");
    std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + prefix + "-XXXXXX";
    if (used >= 4 || mkdtemp(&pattern[0]) == nullptr)
        return std::string();
    scratch[used++].path = pattern;
    return pattern;
}

#define FUZZ_CHECK(condition, what)                                                    \
    do {                                                                               \
        if (!(condition))                                                              \
            FuzzFail(__FILE__, __LINE__, what);                                        \
    } while (0)

#endif
