/* Times quelnix_stream_process over a raw float32 signal cut into blocks of
 * a fixed size: the C side of bench_process.py.
 *   stream_timer SIGNAL.f32 RATE CHANNELS BLOCK_FRAMES
 * prints the CPU seconds the whole signal took (the thread's own clock, which
 * a loaded machine disturbs far less than the wall clock). */
#include <quelnix.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv) {
    if (argc != 5) {
        fprintf(stderr, "usage: %s SIGNAL.f32 RATE CHANNELS BLOCK_FRAMES\n", argv[0]);
        return 2;
    }
    const int rate = atoi(argv[2]), channels = atoi(argv[3]), block = atoi(argv[4]);
    FILE *f = fopen(argv[1], "rb");
    if (!f || fseek(f, 0, SEEK_END) != 0) return 1;
    const long bytes = ftell(f);
    rewind(f);
    const long samples = bytes / (long)sizeof(float);
    float *in = malloc((size_t)bytes), *out = malloc((size_t)bytes);
    if (!in || !out || fread(in, sizeof(float), (size_t)samples, f) != (size_t)samples) return 1;
    fclose(f);
    const long frames = samples / channels;
    /* A first pass on a stream of its own brings the weights and code into
     * memory, as the Python side's warm-up does. */
    QuelnixStream *stream = quelnix_stream_create(rate, channels, NULL);
    if (!stream) {
        fprintf(stderr, "%s\n", quelnix_get_error());
        return 1;
    }
    const int warm = frames < rate ? (int)frames : rate;
    if (quelnix_stream_process(stream, in, out, warm) != 0) return 1;
    quelnix_stream_destroy(stream);
    stream = quelnix_stream_create(rate, channels, NULL);
    if (!stream) return 1;
    struct timespec t0, t1;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t0);
    for (long i = 0; i < frames; i += block) {
        const int n = frames - i < block ? (int)(frames - i) : block;
        if (quelnix_stream_process(stream, in + i * channels, out + i * channels, n) != 0) return 1;
    }
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t1);
    printf("%.9f\n", (double)(t1.tv_sec - t0.tv_sec) + 1e-9 * (double)(t1.tv_nsec - t0.tv_nsec));
    quelnix_stream_destroy(stream);
    free(in);
    free(out);
    return 0;
}
