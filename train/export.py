#!/usr/bin/python3
"""Write a trained network as a model blob of the library.

Usage: train/export.py CHECKPOINT.pt[:WEIGHT]... OUT.qxm
  CHECKPOINT may be "init:SEED" for an untrained network, or a model file
  (.qxm), whose float weights stand for the run it was exported from (the
  committed model, for runs that start from it). Several checkpoints
  of runs from one starting point are averaged, each with its weight (default
  1): runs that differ in seed or loss weights err in different places, and
  their average keeps what they share.

The blob holds the 50 arrays of the network in their fixed order. Each array is
a 64-byte header (8 zero bytes, int32 kind, int32 byte count, int32 area size,
44-byte NUL-terminated name) and a data area padded to a multiple of 64 bytes.

Layouts:
  dense float        column-major: element j*out + i is W[i][j]
  GRU float          8x4 blocks over a fully populated index (144 groups of
                     count 96 and positions 0, 4, ..., 380): block element
                     t*8 + k is W[8b+k][p+t]
  int8 (dense and    32-byte blocks, row-major: byte k*4 + t is W[8b+k][4g+t];
  sparse)            output block by output block, then input groups
  int8 relation      W ~= 127*scale*w8, subias = bias - 127*scale*sum_j w8
                     (inputs quantised as q = 127*x + 127)
  1-D convolutions   columns 0..frame_size-1 weigh the oldest frame
"""

import os
import re
import struct
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, 'tools'))
from model import Denoiser  # noqa: E402
# The one blob writer and quantiser, with the layout of src/network_layout.def.
from qxm_layout import (KIND_F32, KIND_I32, KIND_I8, blob_of, blocks_int8, dense_float,  # noqa: E402,F401
                        full_index, quantise, sparse_float)


def arrays_of(model):
    sd = {k: v.detach().double().numpy() for k, v in model.state_dict().items()}
    out = []

    def f32(name, a):
        out.append((name, KIND_F32, np.asarray(a, dtype=np.float32).reshape(-1)))

    f32('conv1_weights_float', dense_float(sd['conv1.weight']))
    f32('conv1_bias', sd['conv1.bias'])
    w, b = sd['conv2.weight'], sd['conv2.bias']
    w8, scale, subias = quantise(w, b)
    out.append(('conv2_weights_int8', KIND_I8, blocks_int8(w8)))
    f32('conv2_weights_float', dense_float(w))
    f32('conv2_subias', subias)
    f32('conv2_scale', scale)
    f32('conv2_bias', b)
    for n in (1, 2, 3):
        for side, key in (('input', 'input'), ('recurrent', 'recurrent')):
            pre = 'gru%d_%s' % (n, side)
            w, b = sd['gru%d.%s.weight' % (n, key)], sd['gru%d.%s.bias' % (n, key)]
            w8, scale, subias = quantise(w, b)
            if side == 'recurrent':
                f32(pre + '_weights_diag', np.zeros(w.shape[0]))
            out.append((pre + '_weights_int8', KIND_I8, blocks_int8(w8)))
            f32(pre + '_weights_float', sparse_float(w))
            out.append((pre + '_weights_idx', KIND_I32, full_index(w.shape[0], w.shape[1])))
            f32(pre + '_subias', subias)
            f32(pre + '_scale', scale)
            f32(pre + '_bias', b)
    f32('dense_out_weights_float', dense_float(sd['dense_out.weight']))
    f32('dense_out_bias', sd['dense_out.bias'])
    f32('vad_dense_weights_float', dense_float(sd['vad_dense.weight']))
    f32('vad_dense_bias', sd['vad_dense.bias'])
    return out


def parse_blob(data):
    """Returns {name: numpy array} of a model blob."""
    arrays, pos = {}, 0
    dtypes = {KIND_F32: np.float32, KIND_I32: np.int32, KIND_I8: np.int8}
    while pos < len(data):
        kind, count, area = struct.unpack_from('<iii', data, pos + 8)
        name = data[pos + 20:pos + 64].split(b'\0')[0].decode('ascii')
        arrays.setdefault(name, np.frombuffer(data, dtype=dtypes[kind], count=count // np.dtype(dtypes[kind]).itemsize,
                                              offset=pos + 64).copy())
        pos += 64 + area
    return arrays


def model_from_blob(data):
    """Loads the float forms of a model blob (full GRU index assumed) into a
    Denoiser, including any recurrent diagonal."""
    a = parse_blob(data)
    model = Denoiser()
    sd = model.state_dict()

    def dense(name, o, i):
        return torch.from_numpy(a[name].reshape(i, o).T.copy())

    def blocks(name, o, i):
        return torch.from_numpy(a[name].reshape(o // 8, i // 4, 4, 8).transpose(0, 3, 1, 2).reshape(o, i).copy())

    sd['conv1.weight'] = dense('conv1_weights_float', 128, 195)
    sd['conv1.bias'] = torch.from_numpy(a['conv1_bias'])
    sd['conv2.weight'] = dense('conv2_weights_float', 384, 384)
    sd['conv2.bias'] = torch.from_numpy(a['conv2_bias'])
    for n in (1, 2, 3):
        for side in ('input', 'recurrent'):
            pre = 'gru%d_%s' % (n, side)
            idx = a[pre + '_weights_idx']
            if not np.array_equal(idx, full_index(1152, 384)):
                raise SystemExit(pre + ': only a fully populated block index is supported')
            sd['gru%d.%s.weight' % (n, side)] = blocks(pre + '_weights_float', 1152, 384)
            sd['gru%d.%s.bias' % (n, side)] = torch.from_numpy(a[pre + '_bias'])
    sd['dense_out.weight'] = dense('dense_out_weights_float', 32, 1536)
    sd['dense_out.bias'] = torch.from_numpy(a['dense_out_bias'])
    sd['vad_dense.weight'] = dense('vad_dense_weights_float', 1, 1536)
    sd['vad_dense.bias'] = torch.from_numpy(a['vad_dense_bias'])
    model.load_state_dict(sd)
    for n, gru in ((1, model.gru1), (2, model.gru2), (3, model.gru3)):
        d = a['gru%d_recurrent_weights_diag' % n]
        gru.diag = torch.from_numpy(d.copy())
        gru.use_diag = bool(np.any(d != 0))
    model.eval()
    return model


def load_model(source):
    model = Denoiser()
    if source.startswith('init:'):
        torch.manual_seed(int(source[5:]))
        model = Denoiser()
    elif source.endswith('.qxm'):
        with open(source, 'rb') as f:
            model = model_from_blob(f.read())
    else:
        ck = torch.load(source)
        # A training checkpoint with averaged weights ships the average.
        model.load_state_dict(ck.get('ema', ck['model']))
    model.eval()
    return model


def average_model(sources):
    """The weighted average of the networks of PATH[:WEIGHT] arguments."""
    total, acc = 0.0, None
    for source in sources:
        m = None if source.startswith('init:') else re.fullmatch(r'(.+):([0-9]*\.?[0-9]+)', source)
        path, w = (m.group(1), float(m.group(2))) if m else (source, 1.0)
        if w <= 0:
            raise SystemExit('%s: the weight must be positive' % source)
        sd = load_model(path).state_dict()
        if acc is None:
            acc = {k: v.double() * w for k, v in sd.items()}
        else:
            for k, v in sd.items():
                acc[k] += v.double() * w
        total += w
    model = Denoiser()
    model.load_state_dict({k: (v / total).float() for k, v in acc.items()})
    model.eval()
    return model


def main():
    if len(sys.argv) < 3:
        raise SystemExit(__doc__)
    out = sys.argv[-1]
    model = average_model(sys.argv[1:-1])
    blob = blob_of(arrays_of(model))
    tmp = out + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(blob)
    os.replace(tmp, out)
    print('%s: %d bytes' % (out, len(blob)))


if __name__ == '__main__':
    main()
