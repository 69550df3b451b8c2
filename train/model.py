"""The denoising network in PyTorch, mirroring the library's evaluation.

Per frame t, with features f_t (65 values):
  conv1: tanh(W1 · [f_{t-2}, f_{t-1}, f_t] + b1)            -> 128  (oldest frame first)
  conv2: tanh(W2 · [c_{t-2}, c_{t-1}, c_t] + b2)            -> 384
  gru1..gru3: GRU of 384 units each, gate blocks (update z, reset r, candidate)
      z = sigmoid(Wxz x + bxz + Whz s + bhz)
      r = sigmoid(Wxr x + bxr + Whr s + bhr)
      c = tanh(Wxc x + bxc + r * (Whc s + bhc))
      s' = (1 - z) * c + z * s          (a large z keeps the old state)
  joined = [conv2 out, h1, h2, h3] (1536)
  gains = sigmoid(Wg joined + bg) (32), vad = sigmoid(Wv joined + bv) (1)

Frames the feature stage judges silent are not part of the sequences: at run
time they do not advance any memory of the network.
"""

import os
import sys

import torch
import torch.nn as nn

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from qxm import BANDS, CONV1, CONV2, FEATURES, GRU, JOINED  # noqa: E402,F401


class Gru(nn.Module):
    def __init__(self, n_in, n):
        super().__init__()
        self.n = n
        self.input = nn.Linear(n_in, 3 * n)
        self.recurrent = nn.Linear(n, 3 * n)
        # Diagonal recurrent term of the library's GRU; trained models keep it
        # at zero, but it lets this code reproduce any model blob.
        self.register_buffer('diag', torch.zeros(3 * n), persistent=False)
        self.use_diag = False

    def forward(self, x, s):
        """x: [B, T, n_in]; s: [B, n] initial state. Returns [B, T, n]."""
        n = self.n
        a = self.input(x)  # input side for the whole sequence at once
        w = self.recurrent.weight.t()
        bh = self.recurrent.bias
        out = []
        # unbind keeps the backward pass at one gradient per step (indexing
        # a[:, t] would allocate a full-size gradient per step).
        for at in a.unbind(1):
            b = torch.addmm(bh, s, w)
            if self.use_diag:
                b = b + self.diag * s.repeat(1, 3)
            zr = torch.sigmoid(at[:, :2 * n] + b[:, :2 * n])
            z, r = zr[:, :n], zr[:, n:]
            c = torch.tanh(at[:, 2 * n:] + r * b[:, 2 * n:])
            s = (1 - z) * c + z * s
            out.append(s)
        return torch.stack(out, 1)


def window3(x, hist=None):
    """Concatenates frames t-2, t-1, t (oldest first) along the last axis.
    hist: [B, 2, C] frames before the sequence (zeros for a fresh state)."""
    if hist is None:
        hist = x.new_zeros(x.shape[0], 2, x.shape[2])
    y = torch.cat([hist, x], 1)
    return torch.cat([y[:, :-2], y[:, 1:-1], y[:, 2:]], 2)


class Denoiser(nn.Module):
    def __init__(self):
        super().__init__()
        self.conv1 = nn.Linear(3 * FEATURES, CONV1)
        self.conv2 = nn.Linear(3 * CONV1, CONV2)
        self.gru1 = Gru(CONV2, GRU)
        self.gru2 = Gru(GRU, GRU)
        self.gru3 = Gru(GRU, GRU)
        self.dense_out = nn.Linear(JOINED, BANDS)
        self.vad_dense = nn.Linear(JOINED, 1)

    def forward(self, f, state=None):
        """f: [B, T, 65]. state: None (fresh) or a dict of memories.
        Returns gains [B, T, 32], vad [B, T, 1], new state."""
        B = f.shape[0]
        if state is None:
            z = f.new_zeros
            state = dict(c1=z(B, 2, FEATURES), c2=z(B, 2, CONV1), h1=z(B, GRU), h2=z(B, GRU), h3=z(B, GRU))
        c1 = torch.tanh(self.conv1(window3(f, state['c1'])))
        c2 = torch.tanh(self.conv2(window3(c1, state['c2'])))
        h1 = self.gru1(c2, state['h1'])
        h2 = self.gru2(h1, state['h2'])
        h3 = self.gru3(h2, state['h3'])
        j = torch.cat([c2, h1, h2, h3], 2)
        g = torch.sigmoid(self.dense_out(j))
        v = torch.sigmoid(self.vad_dense(j))
        new = dict(c1=torch.cat([state['c1'], f], 1)[:, -2:], c2=torch.cat([state['c2'], c1], 1)[:, -2:],
                   h1=h1[:, -1], h2=h2[:, -1], h3=h3[:, -1])
        return g, v, new
