"""The model blob on the Python side, its one source: the network's layout and
widths read from src/network_layout.def, the int8 quantiser and array forms,
the blob's writer (blob_of, write_blob) and reader (read_blob) and its
int8-only form (int8_only). Training, export, the initial model, the parity
fixture and the held-out reports use it.

Blob layout: for each array a 64-byte header (8 zero bytes; int32 kind,
byte_count, area_bytes; a 44-byte NUL-padded name) followed by a data area of
area_bytes, the array padded with zeros to a multiple of 64 bytes, so every
array starts at a 64-byte-aligned offset in the file. Values are
little-endian.

Array forms:
  dense float        column-major: element j*out + i is W[i][j]
  sparse float       8x4 blocks in index order, block element t*8 + k is
                     W[8b+k][p+t]
  int8 (dense and    32-byte blocks, row-major: byte k*4 + t is W[8b+k][4g+t];
  sparse)            output block by output block, then input groups
  block index        per output block a count n, then n input positions
"""

import ast
import os
import re
import struct

import numpy as np

DEF_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "src", "network_layout.def")
HEADER = 64  # bytes before each array's data
NAME_BYTES = 44

_LINE = re.compile(r"^(QX_KIND|QX_WIDTH|QX_LAYER|QX_ARRAY)\((.*)\)\s*$")
_OPS = {ast.Add: lambda a, b: a + b, ast.Sub: lambda a, b: a - b, ast.Mult: lambda a, b: a * b,
        ast.Div: lambda a, b: a // b}


def _evaluate(text, names):
    """Integer value of a .def expression: integers, names, + - * /."""

    def walk(node):
        if isinstance(node, ast.Expression):
            return walk(node.body)
        if isinstance(node, ast.Constant) and isinstance(node.value, int):
            return node.value
        if isinstance(node, ast.Name) and node.id in names:
            return int(names[node.id])
        if isinstance(node, ast.BinOp) and type(node.op) in _OPS:
            return _OPS[type(node.op)](walk(node.left), walk(node.right))
        raise ValueError("network_layout.def: cannot evaluate %r" % text)

    return walk(ast.parse(text.strip(), mode="eval"))


def read_layout(path=DEF_PATH):
    """Returns (kinds, widths, layers, arrays) of the .def file: dicts of
    name -> value for kinds and widths, a list of layer dicts (name, inputs,
    outputs, int8, sparse, diag) and a list of (suffix, kind, present,
    bytes) with the last two as expression texts."""
    kinds, widths, layers, arrays = {}, {}, [], []
    with open(path) as f:
        for line in f:
            m = _LINE.match(line.strip())
            if not m:
                continue
            form, args = m.group(1), [a.strip() for a in m.group(2).split(",")]
            if form == "QX_KIND":
                kinds[args[0]] = _evaluate(args[1], {})
            elif form == "QX_WIDTH":
                widths[args[0]] = _evaluate(args[1], widths)
            elif form == "QX_LAYER":
                layers.append({"name": args[0], "inputs": _evaluate(args[1], widths),
                               "outputs": _evaluate(args[2], widths), "int8": bool(_evaluate(args[3], {})),
                               "sparse": bool(_evaluate(args[4], {})), "diag": bool(_evaluate(args[5], {}))})
            else:
                arrays.append((args[0], args[1], args[2], args[3]))
    return kinds, widths, layers, arrays


KINDS, WIDTHS, LAYERS, _ARRAYS = read_layout()
KIND_F32, KIND_I32, KIND_I8 = KINDS["KIND_F32"], KINDS["KIND_I32"], KINDS["KIND_I8"]
DTYPES = {KIND_F32: np.dtype("<f4"), KIND_I32: np.dtype("<i4"), KIND_I8: np.dtype("i1")}
FEATURES, BANDS = WIDTHS["FEATURE_COUNT"], WIDTHS["BAND_COUNT"]
CONV1, CONV2, GRU, JOINED = WIDTHS["CONV1_OUT"], WIDTHS["CONV2_OUT"], WIDTHS["GRU_SIZE"], WIDTHS["JOINED_SIZE"]


def layout_arrays():
    """(name, kind, byte_count) of every array of the layout, in file order
    (the block index fully populated)."""
    out = []
    for layer in LAYERS:
        names = {"I": layer["inputs"], "O": layer["outputs"], "int8": int(layer["int8"]),
                 "sparse": int(layer["sparse"]), "diag": int(layer["diag"])}
        for suffix, kind, present, size in _ARRAYS:
            if _evaluate(present, names):
                out.append((layer["name"] + "_" + suffix, KINDS[kind], _evaluate(size, names)))
    return out


def layer(name):
    """The layer dict of `name`."""
    for entry in LAYERS:
        if entry["name"] == name:
            return entry
    raise KeyError(name)


# ---------------------------------------------------------------- int8 form

def quantise(w, b):
    """Per-output int8 form of weights w [out, in] with bias b: returns
    (w8 [out, in] int8, scale float32, subias float32) with
    W ~= 127 * scale * w8 and subias = b - 127 * scale * sum_j w8, which
    cancels the offset of the quantised input q = 127 * x + 127.

    scale[i] = max_j |W[i][j]| / (127 * 127), so the largest weight of a row
    maps to +-127; an all-zero row gets scale 1 / (127 * 127), weights 0 and
    subias = bias. Values are computed in double precision."""
    w = np.asarray(w, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    amax = np.abs(w).max(axis=1)
    scale = np.where(amax > 0, amax / (127.0 * 127.0), 1.0 / (127.0 * 127.0)).astype(np.float32)
    step = 127.0 * scale.astype(np.float64)
    w8 = np.clip(np.rint(w / step[:, None]), -127, 127).astype(np.int8)
    subias = b - step * w8.astype(np.int64).sum(axis=1)
    return w8, scale, subias.astype(np.float32)


# ------------------------------------------------------------- array forms

def dense_float(w):
    """w [out, in] -> column-major float array."""
    return np.ascontiguousarray(np.asarray(w, dtype=np.float32).T).reshape(-1)


def sparse_float(w):
    """w [out, in] -> 8x4 blocks in full index order, element t*8+k = W[8b+k][4g+t]."""
    o, i = w.shape
    return np.ascontiguousarray(
        np.asarray(w, dtype=np.float32).reshape(o // 8, 8, i // 4, 4).transpose(0, 2, 3, 1)).reshape(-1)


def blocks_int8(w8):
    """w8 [out, in] -> 32-byte row-major blocks, byte k*4+t = W[8b+k][4g+t]."""
    o, i = w8.shape
    return np.ascontiguousarray(w8.reshape(o // 8, 8, i // 4, 4).transpose(0, 2, 1, 3)).reshape(-1)


def full_index(outputs, inputs):
    """The fully populated block index: every input group in every output block."""
    groups = []
    for _ in range(outputs // 8):
        groups.append(inputs // 4)
        groups.extend(range(0, inputs, 4))
    return np.array(groups, dtype="<i4")


def layer_arrays(name, w, b, diag=None):
    """The arrays of layer `name` (weights w [out, in], bias b, the recurrent
    diagonal where the layer has one) in the layout's order, as
    (name, kind, numpy array) for blob_of."""
    entry = layer(name)
    forms = {"bias": np.asarray(b, dtype=np.float32)}
    if entry["int8"]:
        w8, scale, subias = quantise(w, b)
        forms.update(weights_int8=blocks_int8(w8), subias=subias, scale=scale)
    if entry["sparse"]:
        forms.update(weights_float=sparse_float(w), weights_idx=full_index(entry["outputs"], entry["inputs"]))
    else:
        forms["weights_float"] = dense_float(w)
    if entry["diag"]:
        forms["weights_diag"] = np.asarray(diag, dtype=np.float32)
    out = []
    for full_name, kind, _ in layout_arrays():
        if full_name.startswith(name + "_") and full_name[len(name) + 1:] in forms:
            out.append((full_name, kind, forms[full_name[len(name) + 1:]]))
    return out


# ------------------------------------------------------------------ writer

def blob_of(arrays, check_layout=True):
    """The blob of `arrays`, a list of (name, kind, numpy array). With
    check_layout, names, kinds, sizes and order must be those of the layout
    (ValueError otherwise), so a writer that drifts from the table cannot
    produce a file the library refuses."""
    if check_layout:
        want = layout_arrays()
        got = [(name, kind, len(np.asarray(a).tobytes())) for name, kind, a in arrays]
        if got != want:
            for i, (g, w) in enumerate(zip(got, want)):
                if g != w:
                    raise ValueError("array %d is %r, the layout has %r" % (i, g, w))
            raise ValueError("%d arrays, the layout has %d" % (len(got), len(want)))
    parts = []
    for name, kind, a in arrays:
        data = np.asarray(a).tobytes()
        label = name.encode("ascii")
        if len(label) > NAME_BYTES - 1 or not data:
            raise ValueError("%s: name longer than %d bytes or no data" % (name, NAME_BYTES - 1))
        area = (len(data) + HEADER - 1) // HEADER * HEADER
        parts.append(bytes(8) + struct.pack("<iii", kind, len(data), area) + label.ljust(NAME_BYTES, b"\0"))
        parts.append(data + bytes(area - len(data)))
    return b"".join(parts)


def write_file(path, data):
    """Writes bytes to path through a temporary file beside it, so that a
    failed write leaves any earlier file whole."""
    tmp = path + ".tmp"
    try:
        with open(tmp, "wb") as f:
            f.write(data)
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.remove(tmp)
        raise


def write_blob(path, arrays):
    """Writes the blob of `arrays` (checked against the layout) to path."""
    write_file(path, blob_of(arrays))


# ------------------------------------------------------------------ reader

def blob_entries(data):
    """(name, kind, data offset, byte count, area) of every array of a blob, in
    file order; ValueError for a blob cut short or of an unknown kind."""
    out, pos = [], 0
    while pos < len(data):
        if pos + HEADER > len(data):
            raise ValueError("array header at byte %d cut short" % pos)
        kind, count, area = struct.unpack_from("<iii", data, pos + 8)
        name = data[pos + 20:pos + HEADER].split(b"\0")[0].decode("ascii", "replace")
        if kind not in DTYPES or count < 0 or area < count or pos + HEADER + area > len(data):
            raise ValueError("%s: bad array header at byte %d" % (name, pos))
        out.append((name, kind, pos + HEADER, count, area))
        pos += HEADER + area
    return out


def read_blob(data):
    """{name: numpy array} of a model blob, in file order (the first array of
    a name when it repeats)."""
    arrays = {}
    for name, kind, offset, count, _ in blob_entries(data):
        dt = DTYPES[kind]
        arrays.setdefault(name, np.frombuffer(data, dtype=dt, count=count // dt.itemsize, offset=offset).copy())
    return arrays


# The float forms a blob may leave out where a layer has an int8 form: the
# library then runs that layer in int8.
OPTIONAL_FLOAT = tuple(entry["name"] + "_weights_float" for entry in LAYERS if entry["int8"])


def int8_only(data):
    """A model blob without the optional float forms of its int8 layers."""
    return b"".join(data[offset - HEADER:offset + area] for name, _, offset, _, area in blob_entries(data)
                    if name not in OPTIONAL_FLOAT)
