// Model blob parsing: every malformed blob is refused, valid ones yield a
// list pointing into the blob.
#include <malloc.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include "model/builtin.h"
#include "model/parse_weights.h"
#include "model_blobs.h"

namespace {

// The caller owns list and releases it with free(). Labels and contents point into the blob, so
// the blob must outlive every read through the list.
struct Parsed {
    int result;
    WeightEntry *list;
};

// len is passed separately from the blob's real size so that a test can claim zero, a negative
// length or just the first few bytes.
Parsed parse(const Bytes &blob, int len) {
    // With a null start value, a parser that never wrote the pointer would still pass the
    // null-list checks made on refused blobs.
    WeightEntry *list = reinterpret_cast<WeightEntry *>(0x1);  // must be overwritten
    int result = rnn_parse_weights(&list, blob.data(), len);
    return {result, list};
}
Parsed parse(const Bytes &blob) { return parse(blob, (int)blob.size()); }

const unsigned char kData[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

// Each block is a 64-byte header followed by its data area, so this blob is 64 + 8 + 64 + 3 = 139
// bytes long. Several cases append a third block, whose header then starts at offset 139.
Bytes two_blocks() {
    Bytes b;
    append_block(b, "first", KIND_F32, 8, 8, kData);
    append_block(b, "second", KIND_I8, 3, 3, kData + 8);
    return b;
}

TEST(ParseWeights, NonPositiveLengthGivesOnlyTheTerminator) {
    Bytes blob = two_blocks();
    // The blob itself is valid, so the length alone decides the result: success with zero entries
    // and an allocated list, not a refusal with a null one.
    for (int len : {0, -1, -64, INT32_MIN}) {
        Parsed p = parse(blob, len);
        EXPECT_EQ(p.result, 0) << len;
        ASSERT_NE(p.list, nullptr) << len;
        EXPECT_EQ(p.list[0].label, nullptr);
        EXPECT_EQ(p.list[0].content, nullptr);
        free(p.list);
    }
}

TEST(ParseWeights, ValidBlobPointsIntoTheBlobAndLeavesItUnchanged) {
    Bytes blob = two_blocks();
    // This copy is compared after parsing to show that the parser did not write to its input.
    Bytes before = blob;
    Parsed p = parse(blob);
    ASSERT_EQ(p.result, 2);
    ASSERT_NE(p.list, nullptr);
    EXPECT_EQ((const void *)p.list[0].label, blob.data() + 20);
    EXPECT_STREQ(p.list[0].label, "first");
    EXPECT_EQ(p.list[0].kind, KIND_F32);
    EXPECT_EQ(p.list[0].byte_count, 8);
    EXPECT_EQ(p.list[0].content, blob.data() + 64);
    EXPECT_STREQ(p.list[1].label, "second");
    EXPECT_EQ(p.list[1].kind, KIND_I8);
    EXPECT_EQ(p.list[1].byte_count, 3);
    // First header, first area of 8 bytes, second header: the second content starts at offset 136.
    EXPECT_EQ(p.list[1].content, blob.data() + 64 + 8 + 64);
    EXPECT_EQ(p.list[2].label, nullptr);
    EXPECT_EQ(blob, before);
    free(p.list);
}

// Each row builds a blob; the parser must return `expected` (an entry count,
// or -1 with a null list).
struct Case {
    const char *what;
    // Builds the blob on demand, so the test loop can hold it in a local that lives as long as the
    // list pointing into it.
    std::function<Bytes()> build;
    int expected;
};

std::string name_of(size_t n, char c = 'x') { return std::string(n, c); }

const Case kCases[] = {
    {"one block",
     [] {
         Bytes b;
         append_block(b, "a", 0, 4, 4, kData);
         return b;
     },
     1},
    {"complete extra block",
     [] {
         Bytes b = two_blocks();
         append_block(b, "third", 0, 1, 1, kData);
         return b;
     },
     3},
    {"43-character name",
     [] {
         Bytes b;
         // 43 characters plus the NUL exactly fill the 44-byte name field at offsets 20 to 63.
         append_block(b, name_of(43), 0, 4, 4, kData);
         return b;
     },
     1},
    {"44-character name fills the field",
     [] {
         Bytes b;
         append_block(b, name_of(44), 0, 4, 4, kData);
         return b;
     },
     -1},
    {"last name byte set after a NUL",
     [] {
         Bytes b;
         append_block(b, "a", 0, 4, 4, kData);
         // Offset 63 is the last byte of the name field. The name already ends at offset 21, yet
         // the block is refused, so the final byte must itself be NUL.
         b[63] = 'z';
         return b;
     },
     -1},
    {"empty name",
     [] {
         Bytes b;
         // An empty name is a valid entry: its label is a non-null pointer to a NUL, while the
         // list's end is marked by a null label.
         append_block(b, "", 0, 4, 4, kData);
         return b;
     },
     1},
    {"byte_count 0 first",
     [] {
         Bytes b;
         // A zero byte_count refuses the whole blob; it does not end the list early, wherever the
         // block stands.
         append_block(b, "z", 0, 0, 4);
         append_block(b, "a", 0, 4, 4);
         return b;
     },
     -1},
    {"byte_count 0 middle",
     [] {
         Bytes b = two_blocks();
         append_block(b, "z", 0, 0, 0);
         append_block(b, "a", 0, 4, 4);
         return b;
     },
     -1},
    {"byte_count 0 last",
     [] {
         Bytes b = two_blocks();
         append_block(b, "z", 0, 0, 0);
         return b;
     },
     -1},
    {"negative byte_count",
     [] {
         Bytes b;
         append_block(b, "a", 0, -4, 4);
         return b;
     },
     -1},
    {"negative byte_count and area",
     [] {
         Bytes b;
         // Since -8 is not greater than -4, comparing byte_count with area would not catch this
         // block; the sign has to be checked.
         append_block(b, "a", 0, -8, -4);
         return b;
     },
     -1},
    {"area shorter than array",
     [] {
         Bytes b;
         append_block(b, "a", 0, 8, 7);
         return b;
     },
     -1},
    {"area surplus skipped",
     [] {
         Bytes b;
         append_block(b, "a", 0, 4, 100);
         append_block(b, "b", 0, 4, 4);
         return b;
     },
     2},
    {"area exactly the bytes left",
     [] {
         Bytes b = two_blocks();
         append_block(b, "c", 0, 5, 9);
         return b;
     },
     3},
    {"area runs past the end by 1",
     [] {
         Bytes b = two_blocks();
         // The third area starts at 139 + 64 = 203 and its 9 bytes end at 212, exactly the blob's
         // end. The next case drops one byte from the same blob.
         append_block(b, "c", 0, 5, 9);
         b.pop_back();
         return b;
     },
     -1},
    {"area INT32_MAX",
     [] {
         Bytes b;
         append_block(b, "a", 0, 4, 4);
         int32_t v = INT32_MAX;
         // Overwrites the area field at offset 16 after the block is built, so the header claims
         // far more than the 4 bytes that follow it.
         memcpy(b.data() + 16, &v, 4);
         return b;
     },
     -1},
    {"byte_count and area INT32_MAX",
     [] {
         Bytes b;
         append_block(b, "a", 0, 4, 4);
         int32_t v = INT32_MAX;
         memcpy(b.data() + 12, &v, 4);
         // With both fields equal, the area is not shorter than the array, so the refusal must
         // come from comparing with the bytes left.
         memcpy(b.data() + 16, &v, 4);
         return b;
     },
     -1},
    {"any first 8 bytes and kind",
     [] {
         Bytes b;
         append_block(b, "a", 12345, 4, 4, kData, 0xFF);
         append_block(b, "b", -7, 4, 4, kData, 0x80);
         return b;
     },
     2},
    {"duplicate names both listed",
     [] {
         Bytes b;
         append_block(b, "same", 0, 4, 4, kData);
         append_block(b, "same", 0, 8, 8, kData);
         return b;
     },
     2},
};

TEST(ParseWeights, CaseTable) {
    for (const Case &c : kCases) {
        Bytes blob = c.build();
        Parsed p = parse(blob);
        EXPECT_EQ(p.result, c.expected) << c.what;
        if (c.expected < 0) {
            EXPECT_EQ(p.list, nullptr) << c.what;
        } else {
            ASSERT_NE(p.list, nullptr) << c.what;
            EXPECT_EQ(p.list[c.expected].label, nullptr) << c.what;
        }
        // For refused blobs list is null, and free() does nothing with it.
        free(p.list);
    }
}

TEST(ParseWeights, ShortOrTrailingBytesAreRefused) {
    Bytes valid = two_blocks();
    // After the two whole blocks, 1 to 63 bytes remain, always fewer than a 64-byte header, so the
    // parser must refuse instead of returning the two good entries.
    for (int extra = 1; extra <= 63; ++extra) {
        Bytes blob = valid;
        blob.resize(valid.size() + (size_t)extra, 0);
        Parsed p = parse(blob);
        EXPECT_EQ(p.result, -1) << extra << " trailing bytes";
        EXPECT_EQ(p.list, nullptr);
        // The same lengths alone are shorter than a header.
        Parsed q = parse(blob, extra);
        EXPECT_EQ(q.result, -1) << "length " << extra;
        EXPECT_EQ(q.list, nullptr);
    }
}

TEST(ParseWeights, SurplusAreaIsSkipped) {
    Bytes b;
    append_block(b, "a", 0, 4, 100, kData);
    append_block(b, "b", 0, 4, 4, kData + 4);
    Parsed p = parse(b);
    ASSERT_EQ(p.result, 2);
    EXPECT_EQ(p.list[1].content, b.data() + 64 + 100 + 64);
    // The second block's data starts with 5 and the first's with 1, so reading the wrong area
    // would show here.
    EXPECT_EQ(memcmp(p.list[1].content, kData + 4, 4), 0);
    free(p.list);
}

std::string label_of(int i) {
    char buf[16];
    snprintf(buf, sizeof buf, "a%d", i);
    return buf;
}

// The terminator needs a slot too, so capacity must stay above the entry count. 19 entries fit in
// 20 slots, but 20 entries need 21 and grow the list to 30. Integer division rounds down: 45 * 3 /
// 2 = 67, then 67 * 3 / 2 = 100.
TEST(ParseWeights, ListGrowsByHalfWhenCountReachesCapacity) {
    // (blocks, capacity the list must have)
    const int kRows[][2] = {{1, 20}, {19, 20}, {20, 30}, {29, 30}, {30, 45}, {44, 45}, {45, 67}, {67, 100}};
    for (const auto &row : kRows) {
        Bytes b;
        for (int i = 0; i < row[0]; ++i) append_block(b, label_of(i), 0, 1, 1, kData);
        Parsed p = parse(b);
        ASSERT_EQ(p.result, row[0]);
        ASSERT_NE(p.list, nullptr);
        // Growing may move the list, so every label is checked, not just the latest ones.
        for (int i = 0; i < row[0]; ++i) ASSERT_STREQ(p.list[i].label, label_of(i).c_str()) << row[0];
        EXPECT_EQ(p.list[row[0]].label, nullptr) << row[0];
        // The allocator may round a request up, so the capacity is checked as a range and not for
        // equality. With 20 blocks the list must hold at least 30 entries but fewer than 45, the
        // next step.
        size_t usable = malloc_usable_size(p.list);
        EXPECT_GE(usable, (size_t)row[1] * sizeof(WeightEntry)) << row[0] << " blocks";
        if (row[0] != 1) {
            // One growth step fewer would have been too small.
            EXPECT_LT(usable, (size_t)(row[1] * 3 / 2) * sizeof(WeightEntry)) << row[0] << " blocks";
        }
        free(p.list);
    }
}

TEST(ParseWeights, BuiltInListRoundTrips) {
    Bytes blob = blob_from_list(quelnix_arrays);
    Parsed p = parse(blob);
    ASSERT_EQ(p.result, 50);
    for (int i = 0; i < 50; ++i) {
        EXPECT_STREQ(p.list[i].label, quelnix_arrays[i].label);
        EXPECT_EQ(p.list[i].kind, quelnix_arrays[i].kind);
        EXPECT_EQ(p.list[i].byte_count, quelnix_arrays[i].byte_count);
        // The parsed content lies in the blob and not in the built-in arrays, so bytes are
        // compared, not pointers.
        EXPECT_EQ(memcmp(p.list[i].content, quelnix_arrays[i].content, (size_t)p.list[i].byte_count), 0);
    }
    EXPECT_EQ(p.list[50].label, nullptr);
    free(p.list);
}

}  // namespace
