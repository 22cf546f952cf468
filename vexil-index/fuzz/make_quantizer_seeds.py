#!/usr/bin/env python3
# Writes the seeds of the quantizer-metadata harness: sound records of each
# kind with stored codes, then damaged ones (truncated frames, tensors of the
# wrong shape or type, sizes that do not fit the codes).
import json, os, struct

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "quantizer_metadata")
os.makedirs(out, exist_ok=True)

def varint(n):
    b = bytearray()
    while True:
        byte = n & 0x7F
        n >>= 7
        if n:
            b.append(byte | 0x80)
        else:
            b.append(byte)
            return bytes(b)

def tensor(data_type, shape, data):
    packed = b"".join(varint(s) for s in shape)
    return (b"\x08" + varint(data_type) + b"\x12" + varint(len(packed)) + packed +
            b"\x1a" + varint(len(data)) + data)

def floats(n):
    return b"".join(struct.pack("<f", (i % 7) - 3.0) for i in range(n))

def seed(mode, text, payload=b""):
    text = text.encode() if isinstance(text, str) else text
    return bytes([mode, len(text) & 0xFF, len(text) >> 8]) + text + payload

def compact(v):
    return json.dumps(v, separators=(",", ":"))

codebook = tensor(2, [16, 2], floats(32))
def pq(tensor_bytes, bits=4, m=2, dim=2, transposed=False):
    return compact({"codebook_position": 0, "num_bits": bits, "num_sub_vectors": m, "dimension": dim,
                    "codebook_tensor": list(tensor_bytes), "transposed": transposed})
sq = compact({"dim": 4, "num_bits": 8, "bounds": {"start": 0.0, "end": 255.0}})
codes4 = bytes([5, 4]) + bytes(range(20))
codes1 = bytes([3, 1]) + bytes([0x21, 0x43, 0x65])
frame = struct.pack("<I", len(codebook)) + codebook

seeds = {
    "entry_pq": seed(0, pq(codebook), codes1),
    "entry_pq_transposed": seed(0, pq(codebook, transposed=True), codes1),
    "entry_sq": seed(0, sq, codes4),
    "entry_flat": seed(0, '{"dim":4}', codes4),
    "entry_pq_codes_short": seed(0, pq(codebook), bytes([6, 1, 1])),
    "entry_pq_tensor_1d": seed(0, pq(tensor(2, [32], floats(32))), codes1),
    "entry_pq_tensor_u8": seed(0, pq(tensor(4, [16, 2], bytes(32))), codes1),
    "entry_pq_tensor_short": seed(0, pq(tensor(2, [16, 2], floats(5))), codes1),
    "entry_sq_zero_width": seed(0, compact({"dim": 4, "num_bits": 8, "bounds": {"start": 1.0, "end": 1.0}}), codes4),
    "entry_sq_dim_mismatch": seed(0, compact({"dim": 9, "num_bits": 8, "bounds": {"start": 0.0, "end": 1.0}}), codes4),
    "pq_record": seed(1, pq(b""), frame),
    "pq_record_8bit": seed(1, pq(b"", bits=8, m=2, dim=2), struct.pack("<I", 0) ),
    "pq_record_frame_past_end": seed(1, pq(b""), struct.pack("<I", 4096) + codebook),
    "pq_record_dim_zero": seed(1, pq(b"", dim=0), frame),
    "pq_record_many_sub_vectors": seed(1, pq(b"", m=63), frame),
    "sq_record": seed(2, sq, codes4),
    "sq_record_wide": seed(2, sq, bytes([31, 16]) + bytes(range(200))),
    "index_description": seed(3, '{"type":"IVF_HNSW_SQ","distance_type":"cosine"}'),
    "storage_list": seed(3, compact([sq, '{"dim":3}'])),
    "graph_list": seed(3, compact([{"entry_point": 0, "params": {"max_level": 2, "m": 2, "ef_construction": 10,
                                    "prefetch_distance": None}, "level_offsets": [0, 3, 5]}])),
    "deep_nesting": seed(3, "[" * 200 + "]" * 200),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
