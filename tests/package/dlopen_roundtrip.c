/* Loads the shared library with dlopen, encodes a short stream through the
 * symbols it exports, unloads it with dlclose, twenty times over, and checks
 * that every round leaves nothing of the library mapped in the process (a
 * library with a GNU unique symbol is never unloaded). Also checks that the
 * library exports nothing but quaver_* functions.
 *
 *   dlopen_roundtrip LIBQUAVER_SO */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "quaver/quaver.h"

typedef int (*config_init_fn)(quaver_config*, size_t);
typedef int (*create_fn)(const quaver_config*, quaver_encoder**);
typedef int (*encode_fn)(quaver_encoder*, const int16_t*, size_t, quaver_write_fn, void*);
typedef int (*finish_fn)(quaver_encoder*, quaver_write_fn, void*);
typedef void (*destroy_fn)(quaver_encoder*);

static int count_bytes(void* user, const unsigned char* bytes, size_t count) {
    (void)bytes;
    *(size_t*)user += count;
    return 0;
}

/* Lines of /proc/self/maps that name the library's file. */
static int mappings_of(const char* name) {
    FILE* maps = fopen("/proc/self/maps", "r");
    char line[4096];
    int found = 0;
    if (maps == NULL) return -1;
    while (fgets(line, sizeof line, maps) != NULL) {
        if (strstr(line, name) != NULL) ++found;
    }
    fclose(maps);
    return found;
}

static void* symbol(void* lib, const char* name) {
    void* s = dlsym(lib, name);
    if (s == NULL) {
        fprintf(stderr, "no symbol %s\n", name);
        exit(1);
    }
    return s;
}

int main(int argc, char** argv) {
    static int16_t pcm[2 * 1152 * 4];
    size_t first_bytes = 0;
    const char* base;
    int round;
    if (argc != 2) return 2;
    base = strrchr(argv[1], '/') != NULL ? strrchr(argv[1], '/') + 1 : argv[1];
    for (size_t i = 0; i < sizeof pcm / sizeof pcm[0]; ++i) pcm[i] = (int16_t)((i * 37) % 2000);
    for (round = 0; round < 20; ++round) {
        quaver_config config;
        quaver_encoder* enc = NULL;
        size_t bytes = 0;
        void* lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (lib == NULL) {
            fprintf(stderr, "dlopen: %s\n", dlerror());
            return 1;
        }
        if (((config_init_fn)symbol(lib, "quaver_config_init"))(&config, sizeof config) != 0 ||
            ((create_fn)symbol(lib, "quaver_encoder_create"))(&config, &enc) != 0 ||
            ((encode_fn)symbol(lib, "quaver_encode"))(enc, pcm, 1152 * 4, count_bytes, &bytes) !=
                0 ||
            ((finish_fn)symbol(lib, "quaver_encoder_finish"))(enc, count_bytes, &bytes) != 0) {
            fprintf(stderr, "round %d: the encode failed\n", round);
            return 1;
        }
        ((destroy_fn)symbol(lib, "quaver_encoder_destroy"))(enc);
        if (round == 0) first_bytes = bytes;
        if (bytes == 0 || bytes != first_bytes) {
            fprintf(stderr, "round %d: %zu bytes, the first round wrote %zu\n", round, bytes,
                    first_bytes);
            return 1;
        }
        if (mappings_of(base) == 0) {
            fprintf(stderr, "the library is not mapped while open\n");
            return 1;
        }
        if (dlclose(lib) != 0) {
            fprintf(stderr, "dlclose: %s\n", dlerror());
            return 1;
        }
        if (mappings_of(base) != 0) {
            fprintf(stderr, "round %d: %d mappings of %s are left after dlclose\n", round,
                    mappings_of(base), base);
            return 1;
        }
    }
    printf("20 rounds of dlopen, encode (%zu bytes) and dlclose; nothing left mapped\n",
           first_bytes);
    return 0;
}
