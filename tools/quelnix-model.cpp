// quelnix-model: writes, lists and checks model blobs.
//
//   quelnix-model dump OUT.qxm   write the built-in model as a blob
//   quelnix-model list FILE      print each array's name, kind and size
//   quelnix-model check FILE     tell whether FILE parses, binds and holds only
//                                finite floats (exit 0/1)
//
// Exit status: 0 on success, 1 when the blob is refused or a file cannot be
// read or written, 2 on a usage error.
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "base/owned.h"
#include "engine/network.h"
#include "model/builtin.h"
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

// Largest blob: lengths are int32.
constexpr size_t kMaxBlob = (size_t)INT32_MAX;

// Reads the whole file, stopping as soon as it holds more than a blob can:
// a regular file is measured first, and a stream without an end (a pipe,
// /dev/zero) is read only up to the limit.
bool read_file(const char *path, std::vector<unsigned char> &bytes) {
    FilePtr file(fopen(path, "rb"));
    FILE *f = file.get();
    if (f == nullptr) {
        fprintf(stderr, "quelnix-model: %s: %s\n", path, strerror(errno));
        return false;
    }
    struct stat sb;
    bool too_big = fstat(fileno(f), &sb) == 0 && S_ISREG(sb.st_mode) && (uint64_t)sb.st_size > kMaxBlob;
    bool ok = !too_big;
    try {
        if (ok && S_ISREG(sb.st_mode)) bytes.reserve((size_t)sb.st_size);
        unsigned char buf[1 << 16];
        size_t got;
        while (ok && (got = fread(buf, 1, sizeof buf, f)) > 0) {
            if (got > kMaxBlob - bytes.size()) {
                too_big = true;
                ok = false;
            } else {
                bytes.insert(bytes.end(), buf, buf + got);
            }
        }
    } catch (const std::bad_alloc &) {
        fprintf(stderr, "quelnix-model: %s: out of memory after %zu bytes\n", path, bytes.size());
        return false;
    }
    if (too_big) {
        fprintf(stderr, "quelnix-model: %s: larger than a model blob can be (2 GiB)\n", path);
        return false;
    }
    const int read_errno = errno;
    ok = ferror(f) == 0;
    file.reset();
    if (!ok) {
        fprintf(stderr, "quelnix-model: %s: read error: %s\n", path, strerror(read_errno));
        return false;
    }
    return true;
}

bool parse(const char *path, const std::vector<unsigned char> &blob, MallocPtr<WeightEntry> *list, int *count) {
    char why[400] = "";
    WeightEntry *parsed = nullptr;
    *count = parse_blob(&parsed, blob.data(), (int)blob.size(), why, sizeof why);
    list->reset(parsed);
    if (*list == nullptr) {
        fprintf(stderr, "quelnix-model: %s: not a model blob: %s\n", path, why);
        return false;
    }
    return true;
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
    MallocPtr<WeightEntry> list;
    int count;
    if (!parse(path, blob, &list, &count)) return 1;
    for (const WeightEntry *e = list.get(); e->label != nullptr; ++e)
        printf("%-44s %-3s %10d\n", e->label, kind_name(e->kind), e->byte_count);
    return 0;
}

int cmd_check(const char *path) {
    std::vector<unsigned char> blob;
    if (!read_file(path, blob)) return 1;
    MallocPtr<WeightEntry> list;
    int count;
    if (!parse(path, blob, &list, &count)) return 1;

    DenoiseNetwork network;
    char why[400] = "";
    int64_t at = 0;
    int status = 1;
    const char *bad = nullptr;
    if (bind_network(&network, list.get(), why, sizeof why) != 0) {
        fprintf(stderr, "quelnix-model: %s: parses (%d arrays) but does not bind: %s\n", path, count, why);
    } else if ((bad = nonfinite_array(list.get(), &at)) != nullptr) {
        fprintf(stderr, "quelnix-model: %s: array \"%s\" holds a non-finite value (element %lld)\n", path, bad,
                (long long)at);
    } else {
        printf("%s: %d arrays, binds the network\n", path, count);
        status = 0;
    }
    return status;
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
        "  dump OUT.qxm   write the model built into the library as a blob\n"
        "  list FILE      print each array's name, kind and size, one per line\n"
        "  check FILE     parse FILE, bind it as the denoiser would and check that\n"
        "                 its float arrays hold no NaN or infinity; say why it\n"
        "                 is refused\n"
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
