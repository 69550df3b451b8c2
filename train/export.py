#!/usr/bin/python3
"""Write a trained network as a model blob of the library.

Usage: train/export.py CHECKPOINT.pt[:WEIGHT]... OUT.qxm
  CHECKPOINT may be "init:SEED" for an untrained network, or a model file
  (.qxm), whose float weights stand for the run it was exported from (the
  committed model, for runs that start from it). Several checkpoints
  of runs from one starting point are averaged, each with its weight (default
  1): runs that differ in seed or loss weights err in different places, and
  their average keeps what they share.

The blob's layout, its array forms and the writer are those of train/qxm.py.
"""

import os
import re
import sys

import numpy as np
import torch

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from model import Denoiser  # noqa: E402
from qxm import (BANDS, CONV1, CONV2, FEATURES, GRU, JOINED, LAYERS, full_index, layer_arrays,  # noqa: E402
                 read_blob, write_blob)


def state_key(layer):
    """The network's parameter prefix of a layer of the layout (gru1_input ->
    gru1.input)."""
    return re.sub(r'_(input|recurrent)$', r'.\1', layer)


def arrays_of(model):
    """The arrays of a network in the layout's order (blob_of's input); the
    recurrent diagonals are written as zeros, as the network trains none."""
    sd = {k: v.detach().double().numpy() for k, v in model.state_dict().items()}
    out = []
    for entry in LAYERS:
        key = state_key(entry['name'])
        diag = np.zeros(entry['outputs']) if entry['diag'] else None
        out += layer_arrays(entry['name'], sd[key + '.weight'], sd[key + '.bias'], diag)
    return out


def model_from_blob(data):
    """Loads the float forms of a model blob (full GRU index assumed) into a
    Denoiser, including any recurrent diagonal."""
    a = read_blob(data)
    model = Denoiser()
    sd = model.state_dict()

    def dense(name, o, i):
        return torch.from_numpy(a[name].reshape(i, o).T.copy())

    def blocks(name, o, i):
        return torch.from_numpy(a[name].reshape(o // 8, i // 4, 4, 8).transpose(0, 3, 1, 2).reshape(o, i).copy())

    sd['conv1.weight'] = dense('conv1_weights_float', CONV1, 3 * FEATURES)
    sd['conv1.bias'] = torch.from_numpy(a['conv1_bias'])
    sd['conv2.weight'] = dense('conv2_weights_float', CONV2, 3 * CONV1)
    sd['conv2.bias'] = torch.from_numpy(a['conv2_bias'])
    for n in (1, 2, 3):
        for side in ('input', 'recurrent'):
            pre = 'gru%d_%s' % (n, side)
            idx = a[pre + '_weights_idx']
            if not np.array_equal(idx, full_index(3 * GRU, GRU)):
                raise SystemExit(pre + ': only a fully populated block index is supported')
            sd['gru%d.%s.weight' % (n, side)] = blocks(pre + '_weights_float', 3 * GRU, GRU)
            sd['gru%d.%s.bias' % (n, side)] = torch.from_numpy(a[pre + '_bias'])
    sd['dense_out.weight'] = dense('dense_out_weights_float', BANDS, JOINED)
    sd['dense_out.bias'] = torch.from_numpy(a['dense_out_bias'])
    sd['vad_dense.weight'] = dense('vad_dense_weights_float', 1, JOINED)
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
    write_blob(out, arrays_of(average_model(sys.argv[1:-1])))
    print('%s: %d bytes' % (out, os.path.getsize(out)))


if __name__ == '__main__':
    main()
