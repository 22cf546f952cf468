#!/usr/bin/env python3
# Writes the seeds of the graph-batch harness: a sound two-level graph, then
# the same with each kind of damage the reader must refuse.
import json, os

here = os.path.dirname(os.path.abspath(__file__))
out = os.path.join(here, "corpus", "graph_batch")
os.makedirs(out, exist_ok=True)

def meta(offsets, max_level=2):
    return json.dumps({"entry_point": 0, "params": {"max_level": max_level, "m": 2, "ef_construction": 10,
                       "prefetch_distance": 2}, "level_offsets": offsets}, separators=(",", ":")).encode()

def seed(flags, text, rows):
    b = bytes([flags, len(text)]) + text + bytes([len(rows)])
    for rid, nbrs, dists in rows:
        b += bytes([rid, len(nbrs)] + nbrs + [len(dists)] + dists)
    return b

good = [(0, [1, 2], [9, 12]), (1, [0], [9]), (2, [0], [12]), (0, [2], [12]), (2, [0], [12])]
seeds = {
    "sound": seed(1, meta([0, 3, 5]), good),
    "no_key": seed(0, meta([0, 3, 5]), good),
    "bad_json": seed(1, b'{"entry_point":0', good),
    "no_neighbors": seed(3, meta([0, 3, 5]), good),
    "null_id": seed(5, meta([0, 3, 5]), good[:2] + [(255, [0], [12])]),
    "retyped_id": seed(9, meta([0, 3, 5]), good),
    "id_past_end": seed(1, meta([0, 3, 5]), good[:4] + [(7, [0], [12])]),
    "offsets_decrease": seed(1, meta([0, 3, 2]), good),
    "offsets_past_end": seed(1, meta([0, 3, 9]), good),
    "unequal_lists": seed(1, meta([0, 3]), [(0, [1, 2, 1], [9]), (1, [], [9, 9]), (2, [0], [12])]),
    "empty": seed(0, b"", []),
}
for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
