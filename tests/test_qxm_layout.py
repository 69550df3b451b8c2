#!/usr/bin/python3
"""The Python side of the model layout: the quantiser, the blob writer and the
layout read from src/network_layout.def, which must bind in the library.

    test_qxm.py QUELNIX_MODEL_TOOL
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "train"))
import make_initial_model  # noqa: E402
import qxm  # noqa: E402

MODEL_TOOL = None


class Quantiser(unittest.TestCase):
    def test_rows_zero_and_general(self):
        w = np.array([[0.0, 0.0, 0.0, 0.0],
                      [1.0, -0.5, 0.25, 0.003],
                      [-2.0, 1.0, 0.0, 1e-6]], dtype=np.float32)
        b = np.array([0.5, -0.25, 1.0], dtype=np.float32)
        w8, scale, subias = qxm.quantise(w, b)
        self.assertEqual((w8.dtype, scale.dtype, subias.dtype), (np.int8, np.float32, np.float32))
        # An all-zero row: the fixed scale, zero weights, the bias unchanged.
        self.assertEqual(scale[0], np.float32(1.0 / (127.0 * 127.0)))
        self.assertTrue(np.all(w8[0] == 0))
        self.assertEqual(subias[0], b[0])
        # The largest weight of a row maps to +-127, the rest within half a step.
        self.assertEqual(list(w8[1]), [127, -64, 32, 0])
        self.assertEqual(list(w8[2]), [-127, 64, 0, 0])
        step = 127.0 * scale[1:].astype(np.float64)
        err = np.abs(w[1:] - step[:, None] * w8[1:]) / step[:, None]
        self.assertLessEqual(err.max(), 0.5)
        expect = b[1:].astype(np.float64) - step * w8[1:].astype(np.int64).sum(axis=1)
        np.testing.assert_array_equal(subias[1:], expect.astype(np.float32))


class Writer(unittest.TestCase):
    def test_headers_padding_and_alignment(self):
        arrays = [("a_bias", qxm.KIND_F32, np.arange(3, dtype=np.float32)),
                  ("b_weights_int8", qxm.KIND_I8, np.arange(-2, 68, dtype=np.int8))]
        blob = qxm.blob_of(arrays, check_layout=False)
        self.assertEqual(len(blob), 64 + 64 + 64 + 128)
        self.assertEqual(blob[:8], bytes(8))
        self.assertEqual(struct.unpack_from("<iii", blob, 8), (0, 12, 64))
        self.assertEqual(blob[20:64], b"a_bias".ljust(44, b"\0"))
        self.assertEqual(blob[64:76], np.arange(3, dtype="<f4").tobytes())
        self.assertEqual(blob[76:128], bytes(52))
        self.assertEqual(struct.unpack_from("<iii", blob, 136), (3, 70, 128))
        self.assertEqual(blob[192:262], np.arange(-2, 68, dtype=np.int8).tobytes())
        self.assertEqual(blob[262:], bytes(58))

    def test_refuses_what_the_library_would_not_bind(self):
        arrays = [("x" * 44, qxm.KIND_F32, np.zeros(1, np.float32))]
        with self.assertRaises(ValueError):
            qxm.blob_of(arrays, check_layout=False)
        good = [("conv1_bias", qxm.KIND_F32, np.zeros(1, np.float32))]
        with self.assertRaises(ValueError):
            qxm.blob_of(good)  # far from the layout: checked by default


class Reader(unittest.TestCase):
    def test_reads_what_the_writer_wrote_and_refuses_cut_blobs(self):
        arrays = [("a_bias", qxm.KIND_F32, np.arange(3, dtype=np.float32)),
                  ("b_weights_idx", qxm.KIND_I32, np.arange(5, dtype="<i4")),
                  ("c_weights_int8", qxm.KIND_I8, np.arange(-2, 68, dtype=np.int8))]
        blob = qxm.blob_of(arrays, check_layout=False)
        got = qxm.read_blob(blob)
        self.assertEqual(list(got), ["a_bias", "b_weights_idx", "c_weights_int8"])
        for name, _, a in arrays:
            np.testing.assert_array_equal(got[name], a)
        for cut in (blob[:40], blob[:100], blob[:-1]):
            with self.assertRaises(ValueError):
                qxm.read_blob(cut)
        bad_kind = blob[:8] + struct.pack("<i", 7) + blob[12:]
        with self.assertRaises(ValueError):
            qxm.read_blob(bad_kind)


class Layout(unittest.TestCase):
    def test_generated_model_binds_in_the_library(self):
        # The layout as Python reads it, written by the shared writer, is the
        # one the library's binder and model tool accept.
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "initial.qxm")
            with open(path, "wb") as f:
                f.write(make_initial_model.build(1))
            run = subprocess.run([MODEL_TOOL, "check", path], capture_output=True, text=True)
            self.assertEqual(run.returncode, 0, run.stderr)
            self.assertIn("binds the network", run.stdout)
            listed = subprocess.run([MODEL_TOOL, "list", path], capture_output=True, text=True, check=True)
        names = [line.split()[0] for line in listed.stdout.splitlines()]
        self.assertEqual(names, [name for name, _, _ in qxm.layout_arrays()])

    def test_int8_only_form_drops_the_optional_floats_and_binds(self):
        blob = make_initial_model.build(1)
        small = qxm.int8_only(blob)
        full, kept = qxm.read_blob(blob), qxm.read_blob(small)
        self.assertEqual(set(full) - set(kept), set(qxm.OPTIONAL_FLOAT))
        self.assertIn("conv2_weights_float", qxm.OPTIONAL_FLOAT)
        for name, a in kept.items():
            np.testing.assert_array_equal(a, full[name])
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "int8.qxm")
            qxm.write_file(path, small)
            run = subprocess.run([MODEL_TOOL, "check", path], capture_output=True, text=True)
        self.assertEqual(run.returncode, 0, run.stderr)


if __name__ == "__main__":
    MODEL_TOOL = sys.argv.pop(1)
    unittest.main()
