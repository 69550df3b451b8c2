#!/usr/bin/python3
"""The archive readers and naming rules of the training data preparation:
the QTBL resource table, the MPEG frame header's rate, and the speaker
groups read from Flight of the Amazon Queen's and Drascula's file names."""
import os
import struct
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, os.pardir, "train"))
import prepare_data  # noqa: E402


def qtbl(entries, count=None):
    """A QTBL table of (name, data) members, the data after the table."""
    head = b"QTBL" + b"CEM10\0\0\0\0" + struct.pack(">H", len(entries) if count is None else count)
    pos = len(head) + 21 * len(entries)
    table, body = b"", b""
    for name, data in entries:
        table += name.encode().ljust(12, b"\0") + b"\1" + struct.pack(">II", pos + len(body), len(data))
        body += data
    return head + table + body


class Qtbl(unittest.TestCase):
    def test_members_are_read_and_matched_by_name(self):
        data = qtbl([("020006J1.SB", b"\xff\xe3one"), ("ROOM.BBK", b"pic"), ("C10203.SB", b"\xff\xe3two")])
        self.assertEqual([e[0] for e in prepare_data.qtbl_entries(data)], ["020006J1.SB", "ROOM.BBK", "C10203.SB"])
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "queen.1c")
            with open(path, "wb") as f:
                f.write(data)
            prepare_data.unpack_qtbl(path, os.path.join(tmp, "out"), ["*.SB"])
            self.assertEqual(sorted(os.listdir(os.path.join(tmp, "out"))), ["020006J1.SB", "C10203.SB"])
            with open(os.path.join(tmp, "out", "C10203.SB"), "rb") as f:
                self.assertEqual(f.read(), b"\xff\xe3two")

    def test_malformed_tables_are_refused(self):
        good = qtbl([("A.SB", b"xyz")])
        cases = {"not a table": b"RIFF" + good[4:], "count past the table": qtbl([("A.SB", b"xyz")], count=3),
                 "member past the end": good[:-1], "name with a path": qtbl([("../A.SB", b"xyz")])}
        for label, data in cases.items():
            with self.subTest(label), self.assertRaises(ValueError):
                prepare_data.qtbl_entries(data)


class Names(unittest.TestCase):
    def test_mpeg_rate_from_the_frame_header(self):
        cases = {b"\xff\xe3\x20\xc4": 11025, b"\xff\xe3\x28\xc4": 8000, b"\xff\xf3\x48\xc4": 16000, b"\xff\xf3\x40\xc4": 22050,
                 b"\xff\xfb\x90\x64": 44100, b"RIFF": 0}
        with tempfile.TemporaryDirectory() as tmp:
            for head, rate in cases.items():
                path = os.path.join(tmp, "x.SB")
                with open(path, "wb") as f:
                    f.write(head + bytes(40))
                self.assertEqual(prepare_data.mpeg_rate(path), rate, head)

    def test_speaker_groups(self):
        cases = {"020006J1.SB": "joe", "JOE01234.SB": "joe", "1000SSSS.SB": "joe", "105ASSSS.SB": "joe",
                 "120006P1.SB": "npc12", "C10203.SB": "sceneC1", "C2001234.SB": "sceneC2"}
        for name, group in cases.items():
            self.assertEqual(prepare_data.queen_speaker(name), group, name)
        self.assertEqual(prepare_data.group_of("/en/VB12.ALS", "prefix"), "VB")
        self.assertEqual(prepare_data.group_of("/en/101.ALS", "prefix"), "hero")


if __name__ == "__main__":
    unittest.main()
