// quelnix-model: writes, lists and checks model blobs.
//
//   quelnix-model dump OUT.qxm   write the built-in model as a blob
//   quelnix-model list FILE      print each array's name, kind and size
//   quelnix-model check FILE     tell whether FILE parses and binds (exit 0/1)
//
// Exit status: 0 on success, 1 when the blob is refused or a file cannot be
// read or written, 2 on a usage error.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal.h"

namespace {

const char *kind_name(int32_t kind) {
    switch (kind) {
        case KIND_F32: return "f32";
        case KIND_I32: return "i32";
        case KIND_I8: return "i8";
        default: return "?";
    }
}

bool read_file(const char *path, std::vector<unsigned char> &bytes) {
    FILE *f = fopen(path, "rb");
    if (f == nullptr) {
        fprintf(stderr, "quelnix-model: %s: %s\n", path, strerror(errno));
        return false;
    }
    unsigned char buf[1 << 16];
    size_t got;
    while ((got = fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
    bool ok = ferror(f) == 0;
    fclose(f);
    if (!ok) {
        fprintf(stderr, "quelnix-model: %s: read error\n", path);
        return false;
    }
    if (bytes.size() > (size_t)INT32_MAX) {
        fprintf(stderr, "quelnix-model: %s: larger than a model blob can be (2 GiB)\n", path);
        return false;
    }
    return true;
}

// The reason a blob does not parse, found by the same walk as the parser's.
std::string parse_problem(const std::vector<unsigned char> &blob) {
    size_t pos = 0;
    for (int index = 0;; ++index) {
        std::string where = "block " + std::to_string(index) + " at offset " + std::to_string(pos) + ": ";
        size_t remaining = blob.size() - pos;
        if (remaining < 64)
            return where + std::to_string(remaining) + " bytes left, too few for a 64-byte header";
        const unsigned char *h = blob.data() + pos;
        int32_t byte_count, area_bytes;
        memcpy(&byte_count, h + 12, 4);
        memcpy(&area_bytes, h + 16, 4);
        if (byte_count <= 0) return where + "array size " + std::to_string(byte_count) + " is not positive";
        if (area_bytes < byte_count)
            return where + "data area of " + std::to_string(area_bytes) + " bytes is shorter than its array of " +
                   std::to_string(byte_count);
        if ((size_t)area_bytes > remaining - 64)
            return where + "data area of " + std::to_string(area_bytes) + " bytes runs past the end of the file";
        if (h[63] != 0) return where + "name fills its whole 44-byte field (no terminating NUL)";
        pos += 64 + (size_t)area_bytes;
        if (pos == blob.size()) return "out of memory";
    }
}

bool parse(const char *path, const std::vector<unsigned char> &blob, WeightEntry **list, int *count) {
    *count = rnn_parse_weights(list, blob.data(), (int)blob.size());
    if (*list == nullptr) {
        fprintf(stderr, "quelnix-model: %s: not a model blob: %s\n", path, parse_problem(blob).c_str());
        return false;
    }
    return true;
}

const WeightEntry *find(const WeightEntry *list, const char *name) {
    for (; list->label != nullptr; ++list)
        if (strcmp(list->label, name) == 0) return list;
    return nullptr;
}

int cmd_dump(const char *out_path) {
    // Write next to the destination and rename, so a failure never leaves a
    // truncated file in place of an existing one.
    std::string tmp = std::string(out_path) + ".XXXXXX";
    int fd = mkstemp(tmp.data());
    if (fd < 0) {
        fprintf(stderr, "quelnix-model: cannot create a file next to %s: %s\n", out_path, strerror(errno));
        return 1;
    }
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);  // mkstemp makes the file private; give it the usual mode
    FILE *f = fdopen(fd, "wb");
    bool ok = f != nullptr;
    for (const WeightEntry *e = quelnix_arrays; ok && e->label != nullptr; ++e) {
        unsigned char header[64] = {};
        int32_t area_bytes = (e->byte_count + 63) / 64 * 64;
        memcpy(header + 8, &e->kind, 4);
        memcpy(header + 12, &e->byte_count, 4);
        memcpy(header + 16, &area_bytes, 4);
        strncpy((char *)header + 20, e->label, 43);
        static const unsigned char zeros[64] = {};
        ok = fwrite(header, 1, 64, f) == 64 &&
             fwrite(e->content, 1, (size_t)e->byte_count, f) == (size_t)e->byte_count &&
             fwrite(zeros, 1, (size_t)(area_bytes - e->byte_count), f) == (size_t)(area_bytes - e->byte_count);
    }
    if (f != nullptr) {
        ok = fflush(f) == 0 && ok;
        ok = fsync(fileno(f)) == 0 && ok;
        ok = fclose(f) == 0 && ok;
    } else {
        close(fd);
    }
    if (!ok || rename(tmp.c_str(), out_path) != 0) {
        fprintf(stderr, "quelnix-model: cannot write %s: %s\n", out_path, strerror(errno));
        remove(tmp.c_str());
        return 1;
    }
    return 0;
}

int cmd_list(const char *path) {
    std::vector<unsigned char> blob;
    if (!read_file(path, blob)) return 1;
    WeightEntry *list;
    int count;
    if (!parse(path, blob, &list, &count)) return 1;
    for (const WeightEntry *e = list; e->label != nullptr; ++e)
        printf("%-44s %-3s %10d\n", e->label, kind_name(e->kind), e->byte_count);
    free(list);
    return 0;
}

int cmd_check(const char *path) {
    std::vector<unsigned char> blob;
    if (!read_file(path, blob)) return 1;
    WeightEntry *list;
    int count;
    if (!parse(path, blob, &list, &count)) return 1;

    // Binding stops at the first layer that fails and leaves the later ones
    // as they were; a zeroed network shows which layer that was.
    DenoiseNetwork network;
    memset(&network, 0, sizeof network);
    int result = init_quelnix(&network, list);
    if (result == 0) {
        printf("%s: %d arrays, binds the network\n", path, count);
        free(list);
        return 0;
    }
    static const char *const kLayers[] = {"conv1",          "conv2",      "gru1_input",    "gru1_recurrent",
                                          "gru2_input",     "gru2_recurrent", "gru3_input", "gru3_recurrent",
                                          "dense_out",      "vad_dense"};
    const MatrixLayer *layers = &network.conv1_layer;
    std::string prefix;
    for (int i = 0; i < 10; ++i) {
        if (layers[i].output_count == 0) {
            prefix = kLayers[i];
            break;
        }
    }
    fprintf(stderr, "quelnix-model: %s: parses (%d arrays) but does not bind: layer %s is refused\n", path, count,
            prefix.c_str());
    // Compare the layer's arrays with those of the built-in model.
    prefix += "_";
    for (const WeightEntry *want = quelnix_arrays; want->label != nullptr; ++want) {
        if (strncmp(want->label, prefix.c_str(), prefix.size()) != 0) continue;
        const WeightEntry *got = find(list, want->label);
        if (got == nullptr)
            fprintf(stderr, "  %s: missing%s\n", want->label,
                    strstr(want->label, "_weights_float") ? " (optional)" : "");
        else if (got->byte_count != want->byte_count)
            fprintf(stderr, "  %s: %d bytes, the network needs %d\n", want->label, got->byte_count,
                    want->byte_count);
        else if (strstr(want->label, "_weights_idx") != nullptr &&
                 memcmp(got->content, want->content, (size_t)want->byte_count) != 0)
            fprintf(stderr, "  %s: block index differs from the full index; its counts or positions may be "
                            "invalid or it may not match the weight sizes\n",
                    want->label);
    }
    free(list);
    return 1;
}

const char kUsage[] =
    "Usage: quelnix-model dump OUT.qxm\n"
    "  or:  quelnix-model list FILE\n"
    "  or:  quelnix-model check FILE\n";

int usage() {
    fputs(kUsage, stderr);
    fputs("Try 'quelnix-model --help' for more information.\n", stderr);
    return 2;
}

int help() {
    fputs(kUsage, stdout);
    fputs("\n"
          "Writes, lists and checks Quelnix model blobs: the arrays of a network's\n"
          "weights, each with a 64-byte header and a data area aligned to 64 bytes.\n"
          "\n"
          "Commands:\n"
          "  dump OUT.qxm   write the model built into the library as a blob\n"
          "  list FILE      print each array's name, kind and size, one per line\n"
          "  check FILE     parse FILE and bind it as the denoiser would; say why\n"
          "                 it is refused\n"
          "\n"
          "Options:\n"
          "  -h, --help     show this help and exit\n"
          "  -V, --version  show the version and exit\n"
          "\n"
          "Exit status: 0 on success, 1 when the blob is refused or a file cannot be\n"
          "read or written, 2 on bad usage.\n",
          stdout);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) return help();
    if (argc == 2 && (strcmp(argv[1], "--version") == 0 || strcmp(argv[1], "-V") == 0)) {
        printf("quelnix-model %s\n", QUELNIX_VERSION_STRING);
        return 0;
    }
    if (argc != 3) return usage();
    std::string cmd = argv[1];
    if (cmd == "dump") return cmd_dump(argv[2]);
    if (cmd == "list") return cmd_list(argv[2]);
    if (cmd == "check") return cmd_check(argv[2]);
    return usage();
}
