// quelnix-model: writes, lists and checks model blobs.
//
//   quelnix-model dump OUT.qxm   write the built-in model as a blob
//   quelnix-model list FILE      print each array's name, kind and size
//   quelnix-model check FILE     tell whether FILE makes a denoiser, as the
//                                library says, and holds nothing unusual
//                                (exit 0/1)
//
// Exit status: 0 on success, 1 when the blob is refused or a file cannot be
// read or written, 2 on a usage error.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "base/owned.h"
#include "engine/network.h"
#include "file/output_file.h"
#include "model/builtin.h"
#include "model/handles.h"
#include "model/parse_weights.h"

namespace {

const char *kind_name(int32_t kind) {
    switch (kind) {
        case KIND_F32: return "f32";
        case KIND_I32: return "i32";
        case KIND_I8: return "i8";
        default: return "?";
    }
}

// The model file as the library reads it, with the library's own rules (a
// regular file of 1 byte to 2 GiB - 1), parsed into its arrays. False with
// the library's message printed.
struct Blob {
    ModelPtr model;
    MallocPtr<WeightEntry> list;
    int count = 0;

    bool read(const char *path) {
        model.reset(quelnix_model_from_filename(path));
        if (model == nullptr) {
            fprintf(stderr, "quelnix-model: %s: %s\n", path, quelnix_get_error());
            return false;
        }
        char why[400] = "";
        WeightEntry *parsed = nullptr;
        count = parse_blob(&parsed, model->owned_bytes, model->byte_len, why, sizeof why);
        list.reset(parsed);
        if (list == nullptr) {
            fprintf(stderr, "quelnix-model: %s: Model blob does not parse: %s\n", path, why);
            return false;
        }
        return true;
    }
};

// What the library accepts but no writer of blobs makes: an array kind
// outside the three, and reserved header bytes (the first 8 of each block)
// that are not zero. Empty when there is neither, else the reason.
std::string unusual_header(const WeightEntry *list) {
    int block = 0;
    for (const WeightEntry *e = list; e->label != nullptr; ++e, ++block) {
        char why[200];
        if (e->kind != KIND_F32 && e->kind != KIND_I32 && e->kind != KIND_I8) {
            snprintf(why, sizeof why, "array \"%s\" (block %d) has the unknown kind %d (need 0, 1 or 3)", e->label,
                     block, (int)e->kind);
            return why;
        }
        // The label sits 20 bytes into its block's header.
        const unsigned char *header = (const unsigned char *)e->label - 20;
        for (int i = 0; i < 8; i++) {
            if (header[i] != 0) {
                snprintf(why, sizeof why, "array \"%s\" (block %d) has non-zero reserved header bytes", e->label,
                         block);
                return why;
            }
        }
    }
    return std::string();
}

int cmd_dump(const char *out_path) {
    // Through the one writer: a regular file changes only once the whole
    // blob is written; a device or FIFO is written where it is.
    OutputFile target;
    FilePtr out(target.open(out_path) ? stdio_stream(target) : nullptr);
    if (out == nullptr) {
        fprintf(stderr, "quelnix-model: cannot create %s: %s\n", out_path, strerror(errno));
        return 1;
    }
    bool ok = true;
    for (const WeightEntry *e = quelnix_arrays; ok && e->label != nullptr; ++e) {
        unsigned char header[64] = {};
        int32_t area_bytes = (e->byte_count + 63) / 64 * 64;
        memcpy(header + 8, &e->kind, 4);
        memcpy(header + 12, &e->byte_count, 4);
        memcpy(header + 16, &area_bytes, 4);
        strncpy((char *)header + 20, e->label, 43);
        static const unsigned char zeros[64] = {};
        ok = fwrite(header, 1, 64, out.get()) == 64 &&
             fwrite(e->content, 1, (size_t)e->byte_count, out.get()) == (size_t)e->byte_count &&
             fwrite(zeros, 1, (size_t)(area_bytes - e->byte_count), out.get()) == (size_t)(area_bytes - e->byte_count);
    }
    ok = fflush(out.get()) == 0 && ok;
    ok = fclose(out.release()) == 0 && ok;
    if (!ok || !target.finish() || !target.commit()) {
        fprintf(stderr, "quelnix-model: cannot write %s: %s\n", out_path, strerror(errno));
        return 1;
    }
    return 0;
}

int cmd_list(const char *path) {
    Blob blob;
    if (!blob.read(path)) return 1;
    for (const WeightEntry *e = blob.list.get(); e->label != nullptr; ++e)
        printf("%-44s %-3s %10d\n", e->label, kind_name(e->kind), e->byte_count);
    return 0;
}

// The library's verdict: a state made from the file, as the denoiser makes
// it; then what only a faulty writer would put in a blob.
int cmd_check(const char *path) {
    Blob blob;
    if (!blob.read(path)) return 1;
    StatePtr state(quelnix_create(blob.model.get()));
    if (state == nullptr) {
        fprintf(stderr, "quelnix-model: %s: %s\n", path, quelnix_get_error());
        return 1;
    }
    const std::string unusual = unusual_header(blob.list.get());
    if (!unusual.empty()) {
        fprintf(stderr, "quelnix-model: %s: %s\n", path, unusual.c_str());
        return 1;
    }
    printf("%s: %d arrays, binds the network\n", path, blob.count);
    return 0;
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
    fputs(
        "\n"
        "Writes, lists and checks Quelnix model blobs: the arrays of a network's\n"
        "weights, each with a 64-byte header and a data area aligned to 64 bytes.\n"
        "\n"
        "Commands:\n"
        "  dump OUT.qxm   write the model built into the library as a blob (a\n"
        "                 regular file is replaced only when it is complete; a\n"
        "                 device or FIFO is written directly)\n"
        "  list FILE      print each array's name, kind and size, one per line\n"
        "  check FILE     make a denoiser from FILE as the library does (it must\n"
        "                 parse, bind and hold no NaN or infinity in the float\n"
        "                 arrays it uses), then refuse unknown array kinds and\n"
        "                 non-zero reserved header bytes; say why it is refused\n"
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
    install_output_cleanup();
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
